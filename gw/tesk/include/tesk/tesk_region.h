// Region definitions ZM015: the polygon records, the region definition of
// the metadata, the stepwise readers the correction input uses, the whole
// reader, the writer and the print lines.
//
// Readers work on a BITBUF at its cursor, are bounded by the buffer and
// return the bits consumed or a failure code.
#pragma once

#include <cstdio>

#include "tesk/tesk_owned.h"
#include "tesk/tesk_types.h"

int tesk_region_polygon_malloc(TESK_REGION_POLYGON** polygon);
int tesk_region_polygon_free(TESK_REGION_POLYGON** polygon);
int tesk_region_polygon_set_count(TESK_REGION_POLYGON* polygon, int count);
int tesk_region_polygon_set_point(TESK_REGION_POLYGON* polygon, int index, double lat, double lon);
// Replaces *dst with a copy of src (count, points, id, IOD).
int tesk_CopyRegionPolygon(TESK_REGION_POLYGON** dst, const TESK_REGION_POLYGON* src);
int tesk_region_definition_malloc(TESK_REGION_DEF** def);
int tesk_region_definition_free(TESK_REGION_DEF** def);

// Stepwise readers: header (message number, tag, region id, region IOD),
// polygon (point count and points), flags (the two metadata lengths of tag 2).
int tesk_dataz2region_ZM015_header(BITBUF* buf, int* tag, int* region_id, int* region_iod);
// The point count is checked against the bits left before anything is
// allocated; the polygon changes only on success.
int tesk_dataz2region_ZM015_polygon(BITBUF* buf, TESK_REGION_POLYGON* polygon);
int tesk_dataz2region_ZM015_flags(BITBUF* buf, uint32_t* iono_bits, uint32_t* tropo_bits);
// Embedded metadata of a tag-2 definition into the records of the current
// metadata slot, tagged with the region of the definition's polygon.
int GetMetaRegSvIonoFromZM015(BITBUF* buf, TESK_META* meta);
int GetMetaRegTropoFromZM015(BITBUF* buf, TESK_HANDLE* handle);
// Everything after the tag of a tag-2 message: region id and IOD, polygon,
// the two lengths and the embedded metadata, each block read in a window of
// its stated length that it must fill exactly (else TESK_ERR_BITS_NUM).
int tesk_dataz2region_ZM015_body(BITBUF* buf, TESK_HANDLE* handle);
// The whole message; bits consumed, TESK_ERR_REGION_DEF for another message
// number, TESK_ERR_TAG for a tag other than 1 and 2, TESK_ERR_HANDLE. A tag-1
// message (polygon only) fills both polygons with content bits 0.
int tesk_dataz2region_ZM015(BITBUF* buf, TESK_HANDLE* handle);

// Region id, IOD, point count and points; TESK_ERR_TIMING_REGIONS for region
// id 0, TESK_ERR_REGION_POLYGON_NUM for fewer than 4 points.
int tesk_region_polygon2dataz(BITBUF* buf, const TESK_REGION_POLYGON* polygon);
// ZM015 of the handle's definition; tag 0 chooses 2 when the content bits are
// set, else 1; bits written.
int tesk_region2dataz(BITBUF* buf, TESK_HANDLE* handle, int tag, int with_iono, int with_tropo, FILE* dbg);

// Print lines (standard output for a null stream).
void tesk_region_polygon_print(const TESK_REGION_POLYGON* polygon, FILE* out, const char* prefix);
void tesk_region_definition_print(const TESK_REGION_DEF* def, FILE* out, const char* prefix);
void tesk_print_id_pair(uint16_t a, uint16_t b, FILE* out, const char* prefix);
