// Grid front triangulation: groups of neighbouring points triangulated by an
// advancing front of lines; the angles already covered around every point
// (its sectors) keep new triangles from overlapping older ones. Points, pair
// matrices and modes are those of the chain builder.
#pragma once

#include <cstdint>

// One line between two points, running from a to b; lines are referred to
// by their number in the line array.
struct GRID_LINE {
    int a;
    int b;
    int left_closed;  // 0 open, 1 closed by a triangle or after deferral, -1 boundary
    int right_closed;
    int left_apex;  // third point of the triangle on that side, -1 none
    int right_apex;
    double length;
    double az_ab;  // direction from a to b
    double az_ba;
    int group;
    int prev;  // neighbours in the open-line list, -1 none
    int next;
};

// Angular sector around a point, from the direction of its start line
// towards larger direction angles to that of its end line.
struct PSECT_NODE {
    PSECT_NODE* prev;
    PSECT_NODE* next;
    int start_line;
    int end_line;
};

// Sectors of one point: a ring ordered by direction; the gaps are free.
struct PSECT {
    int point;
    PSECT_NODE* first;
    PSECT_NODE* tail;
    int count;
    int open;  // 1 until the sectors cover the full circle
};

struct GRID_TRIANGLE {
    int c0;
    int c1;
    int c2;
    int group;
    double d01;  // side lengths
    double d02;
    double d12;
    int n01;  // neighbour triangles across (c0, c1), (c0, c2), (c1, c2); -1 none
    int n02;
    int n12;
};

// add_psect: a closed point given a sector, or no gap holding the new one.
constexpr int GRID_PSECT_FATAL = -100;

// Groups and triangulates the points; the number of groups, 100 when memory
// runs out, GRID_PSECT_FATAL when the sectors of a point become inconsistent
// (everything freed, out pointers null then). The caller frees the five
// arrays with free(); pair flags and the matrices are packed as in the chain
// builder.
int grid_triangulate_groups(int n, const double* points, int spherical, double max_dist, double min_angle,
                            int** pair_flags, double** D, int* nlines, GRID_LINE** lines, double** AZ, double** AZR);

// Records the angle between two lines through the point as covered: 0, or
// GRID_PSECT_FATAL after "Fatal error in add_psect".
int add_psect(PSECT* ps, const GRID_LINE* lines, int line1, int line2);
int psect_dir_free(const PSECT* ps, const GRID_LINE* lines, double dir);
int psect_opposite_free(const PSECT* ps, const GRID_LINE* lines, double dir);
int psect_range_free(const PSECT* ps, const GRID_LINE* lines, double x, double y);
// Frees the nodes of a point's sectors.
void psect_free_nodes(PSECT* ps);

// 1 when N may form a triangle with the line on that side (1 left, 0 right),
// with the apex angle, both lengths and the four directions.
int grid_candidate_test(const GRID_LINE* line, int N, const double* D, const double* AZ, const double* AZR,
                        double* apex_angle, double max_len, double min_angle, int side, double* d_an, double* d_bn,
                        double* az_an, double* az_bn, double* az_na, double* az_nb);
int grid_candidate_sph(const GRID_LINE* line, const double* a, const double* b, const double* N, double* apex_angle,
                       int side, double max_len, double* d_an, double* d_bn, double* az_an, double* az_bn);
int grid_candidate_plane(const GRID_LINE* line, const double* a, const double* b, const double* N, double* measure,
                         int side, double max_len, double threshold, double* d_an, double* d_bn, double* az_an,
                         double* az_bn);
double grid_circumradius(double a, double b, double c);
// The first point other than a, b, c inside the triangle, else -1.
int grid_point_in_triangle(int a, int b, int c, int n, const double* D, const double* AZ, const double* AZR);

// Triangles of one group from its lines, with neighbour links; the array is
// reallocated (free() it). The number of triangles, -1 when memory runs out.
int grid_group_triangles(int nlines, const GRID_LINE* lines, GRID_TRIANGLE** tris, int group, const double* D);
// 1, 2 or 3 (the slot of the edge (b, c)) with the triangle whose third point
// is d; 0 and -1 when none.
int grid_triangle_find(int ntri, const GRID_TRIANGLE* tris, int b, int c, int d, int* found);
// Appends a triangle without neighbours; null when memory runs out.
GRID_TRIANGLE* grid_triangle_append(int* count, int* capacity, int growth_base, GRID_TRIANGLE** tris, const double* D,
                                    int group, int c0, int c1, int c2);
