// Readable dumps of the coordinate transformation records and of the delta
// transformation (4090 sub-type 1), their code tables, and a dispatcher that
// decodes any transformation frame and prints it. Each dump writes a title
// line (with an optional printf-formatted header in angle brackets), one line
// per field, and flushes the stream.
#pragma once

#include <cstdint>
#include <cstdio>

#include "rtcm3/rtcm3_4090.h"
#include "rtcm3/rtcm3_trafo.h"

// Code tables; every other value has its own "illegal ..." text. Never null.
const char* RTCM_PlateName(int plate);
const char* RTCM_TrafoComputationName(int ind);
const char* RTCM_TrafoHeightName(int ind);
const char* RTCM_TrafoQualityName(int ind);
const char* RTCM_TrafoInterpolationName(int method);
const char* RTCM_TrafoResidualQualityName(int ind);
const char* RTCM_ProjectionName(int type);

void RTCM_PrintTrafo7P(FILE* fp, const RTCM_TRAFO7P* t, const char* header, ...) __attribute__((format(printf, 3, 4)));
void RTCM_PrintTrafo15P(FILE* fp, const RTCM_TRAFO15P* t, const char* header, ...)
    __attribute__((format(printf, 3, 4)));
void RTCM_PrintServiceCrs(FILE* fp, const RTCM_SERVICECRS* c, const char* header, ...)
    __attribute__((format(printf, 3, 4)));
void RTCM_PrintRtcmCrs(FILE* fp, const RTCM_RTCMCRS* c, const char* header, ...) __attribute__((format(printf, 3, 4)));
void RTCM_PrintTrafoResiduals(FILE* fp, const RTCM_TRAFORES* r, const char* header, ...)
    __attribute__((format(printf, 3, 4)));
void RTCM_PrintProjection(FILE* fp, const RTCM_PROJECTION* p, const char* header, ...)
    __attribute__((format(printf, 3, 4)));
void RTCM_PrintLocalTrafo(FILE* fp, const RTCM_LOCALTRAFO* t, const char* header, ...)
    __attribute__((format(printf, 3, 4)));
void RTCM_PrintDeltaTrafo(FILE* fp, const RTCM_DELTATRAFO* t, const char* header, ...)
    __attribute__((format(printf, 3, 4)));

// Decodes a whole frame (as cut from a stream: its stated payload plus CRC)
// with the decoder of its number and prints it with `header` (plain text) or,
// when null, the message number; otherwise prints why it cannot. `time` is
// for decoders that need a reference time (none of the current ones does).
void RTCM_PrintTrafo(FILE* fp, const uint8_t* frame, const char* header, double time);
