// One-line text summaries of an observation epoch, the line tokenizers of
// record files and the default signal table.
#pragma once

#include <cstddef>

#include "gnss_base/gnss_obs_iter.h"

// Epoch line formatters: the epoch time "yy mm dd hh mm ss.fffffff", then per
// system of the epoch a 4-character band label and one 4-character column
// per satellite for the band with the given digit ('1', '2', '5', ...), then
// "  | ". 0, or -1 when the buffer (size bytes) is too small: then the
// buffer holds an empty string (when size > 0).
int GnssObsFormatEpochSigCount(GnssObsIter* it, char band, size_t size, char* buf);
int GnssObsFormatEpochLockTime(GnssObsIter* it, char band, size_t size, char* buf);
int GnssObsFormatEpochArc(GnssObsIter* it, char band, size_t size, char* buf);
int GnssObsFormatEpochQuality(GnssObsIter* it, char band, size_t size, char* buf);
int GnssObsFormatEpochIndicator(GnssObsIter* it, char band, size_t size, char* buf);
int GnssObsFormatEpochLineA(GnssObsIter* it, char band, size_t size, char* buf);
int GnssObsFormatEpochLineB(GnssObsIter* it, char band, size_t size, char* buf);

// Splits a line in place into tokens separated by ',' or '=' (quoted tokens
// with " or ', blanks before a token skipped, a carriage return ends the
// line). *tokens is a DynArr of char pointers, created when null and cleared
// first. Number of tokens, or -1 when memory runs out.
int GnssObsSplitTokens(char* line, char*** tokens);
// The same, where blanks and tabs outside quotes separate tokens as well: a
// run of them, with one ',' or '=' in it or not, is one separator. The
// attribute file readers split their lines so.
int GnssObsSplitColumns(char* line, char*** tokens);

// Per-system frequency table (one byte per frequency) of default signal
// indices, created when *table is null: 0 or 23001.
int GnssObsDefaultSigTable(unsigned char*** table);
int GnssObsFreeFrqTable(unsigned char*** table);
