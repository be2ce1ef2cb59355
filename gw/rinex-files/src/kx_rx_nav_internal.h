// Line reading shared by the navigation header and record readers.
#pragma once

#include <cstdio>

// A line stripped of trailing blanks and line ends, padded with blanks to 80
// columns so that fixed columns can be read without looking past the text.
struct NavLine {
    char text[512 + 81];
    int len;  // stripped length
};

// Label ids of the header label table used here.
// clang-format off
enum : int {
    KX_RX_NL_DUMMY = 0, KX_RX_NL_VERSION = 1, KX_RX_NL_LEAP = 29, KX_RX_NL_END = 33,
    KX_RX_NL_ION_ALPHA = 35, KX_RX_NL_ION_BETA = 36, KX_RX_NL_DELTA_UTC = 37, KX_RX_NL_IONO_CORR = 42,
};
// clang-format on

// Reads one line of up to 511 characters; false at the end of the file.
bool kx_rx_nav_read_line(FILE* f, NavLine* l);
// Header label id of a line; -1 for none.
int kx_rx_nav_label(const NavLine& l);
