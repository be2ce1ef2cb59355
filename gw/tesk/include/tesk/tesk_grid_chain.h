// Grid triangle chains: a point is rebuilt from an edge of earlier points and
// two side codes; chain sets have a self-contained bit format.
#pragma once

#include <cstdint>

struct GRID_CHAIN_STEP {
    int same_edge;    // 1: build on the current edge; 0: take the next queued edge first
    int left;         // 1: the point lies left of the edge A to B
    double diff;      // |BN| - |AN|
    double excess;    // (|AN| + |BN|) / 2 - |AB|
    int more_first;   // points follow on the first new edge
    int more_second;  // points follow on the second new edge
    double point[3];
};

struct GRID_CHAIN {
    int n;
    double p0[3];
    double p1[3];
    double d1[3];            // p1 - p0
    double rms;              // of the side codes; sizes the prefix code of the chain
    GRID_CHAIN_STEP* steps;  // n - 2 records
};

struct GRID_CHAIN_SET {
    int hdr_a;
    int hdr_b;
    int hdr_c;
    int npoints;
    int* index_list;  // builder: input index of every point in chain order
    double* points;   // reader: three values per point in chain order
    double resolution;
    int nchains;
    GRID_CHAIN** chains;
};

// Writes the first two coordinates of N on the side s (+1 left, -1 right) of
// the edge A to B. Returns 0, or -1 (N untouched) when the codes give no
// triangle with positive sides.
int grid_third_point(const double* a, const double* b, double* n, int s, double diff, double excess);
void grid_side_codes(const double* a, const double* b, const double* n, double* diff, double* excess);

// Writes the set behind a prefix of prefix_bits bits; returns the bytes used
// or -1. Rewrites the chains' points with what a reader rebuilds.
int grid_chains_encode(GRID_CHAIN_SET* set, int prefix_bits, const uint8_t* prefix, uint8_t** out);
// Reads a set; returns one more than the bytes read, or -1 when the input
// ends early or holds no valid chain (nothing is returned then).
int grid_chains_decode(GRID_CHAIN_SET** out, int prefix_bits, uint8_t* prefix_copy, int size, const uint8_t* in);
int grid_chain_points(const GRID_CHAIN* chain, double** out);
// A zeroed chain of n points with room for its n - 2 steps; null without memory.
GRID_CHAIN* grid_chain_new(int n);
int grid_chain_free(GRID_CHAIN_SET** set);
