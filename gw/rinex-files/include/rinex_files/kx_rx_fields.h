// Fixed-column text fields of RINEX-style files: line-end removal, cutting a
// text field, and integer and floating fields the way fixed-format scientific
// files write them (blanks around the number, a blank field meaning 0).
// No allocation, no state.
#pragma once

// Removes trailing blanks, line feeds and carriage returns in place; other
// control characters (a tab) stop the removal.
void KX_RX_StripLine(char* line);

// Ends the string at position width, then strips as KX_RX_StripLine. The
// caller provides width + 1 characters.
void KX_RX_CutField(char* field, int width);

// Read at most width characters (a string end ends the field early).
// 0 with the value; -1 when the field is malformed (out not written). An
// integer beyond the int range and a non-finite number are malformed.
int KX_RX_ReadIntField(const char* field, int width, int* out);
int KX_RX_ReadFloatField(const char* field, int width, double* out);
