// Grid definitions of ZM013 and ZM012 block kind 13, and the grid store that
// numbers the points of all current grids.
#pragma once

#include <cstdint>

#include "tesk/tesk_grid_chain.h"
#include "tesk/tesk_named_pos.h"
#include "tesk/tesk_owned.h"
#include "tesk/tesk_types.h"

struct TESK_GRID_POINT {
    double edge_start[3];
    double edge_end[3];
    double position[3];  // latitude, longitude (radians), height (metres)
    double diff;
    double excess;
    int32_t same_edge;
    int32_t left;
    int32_t more_first;
    int32_t more_second;
    int32_t nneighbours;
    int32_t neighbours[3];   // earlier points of the row, for value prediction
    int32_t edge_points[2];  // A and B within the row
    int32_t edge_origin[3];  // point whose triangle made the edge, roles of A and B there
};

struct TESK_GRID_ROW {
    uint8_t spare;
    uint8_t npoints;
    TESK_GRID_POINT* points;
};

// Grid point map entry of the producer side: bit i of present tells that idx[i] is set.
struct TESK_GRID_POINT_MAP {
    uint16_t idx[3];
    uint8_t present;
};

struct TESK_GRID_DEF {
    uint16_t id;
    uint8_t iod;
    uint16_t npoints;
    uint16_t point_offset;
    uint8_t do_height;
    double res_height_m;
    uint8_t chain_flag;
    GRID_CHAIN_SET* chains;
    int32_t nrows;
    TESK_GRID_ROW* rows;
    double res_m;
    double res_rad;
    double dist_m;
    uint8_t flag;
    void* spare;
    NamedPosList* positions;
    TESK_BITS* ids_a;
    TESK_BITS* ids_b;
    TESK_GRID_POINT_MAP* point_map;
    int32_t* spare_array;
    TESK_BITS* active_points;
};

// Common header of a ZMB013 block.
struct TESK_GRID_HEADER {
    double res_rad;
    double res_height_m;
    int32_t flag;
};

int tesk_grids_malloc(TESK_GRID_STORE** store);
int tesk_grids_free(TESK_GRID_STORE** store);
int tesk_grids_add_definition(TESK_GRID_STORE* store, const TESK_GRID_DEF* def);
int tesk_grid_free_definition(TESK_GRID_DEF** def);
double tesk_grid_res_from_metres(int digits, double metres);

int tesk_gridpoint_map_idx0(const TESK_GRID_DEF* def, int point, int* idx);
int tesk_gridpoint_map_idx1(const TESK_GRID_DEF* def, int point, int* idx);
int tesk_gridpoint_map_idx2(const TESK_GRID_DEF* def, int point, int* idx);

// Readers: bounded by size (payload bytes); bits consumed or a negative code.
int tesk_get_resolution_code(double* value, int digits, const uint8_t* data, int size, int* byte_pos, int* bit_pos,
                             double maximum, double minimum);
int tesk_meta_dataz2grid_definition(int* tag, const uint8_t* data, int size, int* byte_pos, int* bit_pos);
int tesk_dataz2griddef_ZMB013_header(int tag, int* count, TESK_GRID_HEADER* header, const uint8_t* data, int size,
                                     int* byte_pos, int* bit_pos);
int tesk_dataz2griddef_ZDB012_header(int tag, double* resolution, int* id, int* iod, const uint8_t* data, int size,
                                     int* byte_pos, int* bit_pos);
int tesk_dataz2griddef_ZDB012_body(TESK_GRID_DEF* def, int tag, const TESK_GRID_HEADER* header, const uint8_t* data,
                                   int size, int* byte_pos, int* bit_pos);
int tesk_meta_dataz2griddefs(TESK_HANDLE* handle, int tag, int* ids, int* iods, const uint8_t* data, int size,
                             int* byte_pos, int* bit_pos);
// ZM012 block kind 13 (the slot is not used: the store holds every IOD).
int tesk_meta_dataz2griddefs_block(TESK_HANDLE* handle, int tag, int slot, const uint8_t* data, int size, int* byte_pos,
                                   int* bit_pos);
// Stand-alone ZM013 driver; ids (64 entries, may be null) receive the grids read.
int tesk_dataz2griddefinition(TESK_HANDLE* handle, int* ids, const uint8_t* data, int size, int* byte_pos,
                              int* bit_pos);
