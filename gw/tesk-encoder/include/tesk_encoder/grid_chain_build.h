// Grid chain builder: groups of neighbouring points, each turned into one
// triangle chain whose side codes stay small, and the geometric helpers it
// shares with the front triangulation.
//
// Points are n x 3 doubles. In plane mode the first two are plane
// coordinates; in spherical mode latitude and longitude in radians, lengths
// are central angles. Pair matrices hold the pair (i, j), i < j, at
// j (j + 1) / 2 + i: D the length, AZ the direction at i towards j, AZR the
// direction at j towards i.
#pragma once

#include <cstdint>

#include "tesk/tesk_grid_chain.h"
#include "tesk/tesk_grids.h"

inline int64_t grid_pair_index(int i, int j) {
    return i < j ? int64_t{j} * (j + 1) / 2 + i : int64_t{i} * (i + 1) / 2 + j;
}
inline double grid_pair_dist(int i, int j, const double* D) { return D[grid_pair_index(i, j)]; }
// Direction from a to b.
inline double grid_dir(int a, int b, const double* AZ, const double* AZR) {
    return a < b ? AZ[grid_pair_index(a, b)] : AZR[grid_pair_index(b, a)];
}
// Angle reduced to [0, 2 pi).
double grid_reduce_angle(double a);
// Fills D, AZ and AZR (n (n + 1) / 2 entries each) for every pair.
void grid_fill_matrices(int n, const double* points, int spherical, double* D, double* AZ, double* AZR);

// Chains of all groups; resolution goes into the set, points within
// max_dist of a group member join the group. 0 and the set; 100 when memory
// runs out; -1 on the two broken-invariant guards (no set then).
int grid_chains_build(int n, const double* points, int spherical, GRID_CHAIN_SET** out, double resolution,
                      double max_dist);

// Central angle between P and Q, with the azimuths at P towards Q and at Q towards P.
double grid_sph_dist_az(const double* p, const double* q, double* az_pq, double* az_qp);
// Sum of the magnitudes of the side codes of c on the edge (a, b).
double grid_tri_cost(int a, int b, int c, const double* D);
void grid_tri_codes(int a, int b, int c, const double* D, double* diff, double* excess);
// Cheapest of c on (a, b), b on (a, c), a on (b, c); returns the cost.
double grid_tri_best_order(int a, int b, int c, const double* D, int* first, int* second, int* apex);
// 1 when c lies on the left side of a to b (towards smaller direction angles).
int grid_is_left_side(int a, int b, int c, const double* AZ, const double* AZR);
// Offsets of c from the apex of the equilateral triangle on b to a, and back.
void grid_equi_codes(int a, int b, int c, const double* D, double* u, double* v);
void grid_equi_point(const double* p, const double* q, double* out, int s, double u, double v);

// Producer side of the grid definitions: one row per chain, with the codes
// the definition writer sends (first point, difference of the second, side
// codes of the others, each a whole number of res_rad steps) and the
// positions a reader rebuilds from them. Side codes are taken against the
// rebuilt points, so rounding does not add up along a chain. def must be
// zeroed apart from id and IOD. 0, -46014 (a chain of more than 255 points,
// or a point that no whole-step codes place within three steps: points
// closer than a step, flat triangles) or -46048.
int grid_chains_to_griddef(const GRID_CHAIN_SET* set, double res_rad, int do_height, double res_height_m,
                           TESK_GRID_DEF* def);
