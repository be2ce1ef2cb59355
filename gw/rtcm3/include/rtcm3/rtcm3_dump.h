// Readable text dumps of decoded RTCM 3 records: a title line (with an
// optional printf-formatted header in angle brackets), then one line per
// field. The dumps only read their record.
#pragma once

#include <cstdio>

#include "rtcm3/rtcm3_glo_cpbias.h"
#include "rtcm3/rtcm3_msm.h"
#include "rtcm3/rtcm3_obs_legacy.h"
#include "rtcm3/rtcm3_station.h"

// System name of a GNSS system index; "" outside 0..6.
const char* RTCM_SystemName(int sys);

// nfreq 1 (L1) or 2 (L1 and L2); extended 1 for the records of 1002, 1004,
// 1010 and 1012 (ambiguity and CNR).
void RTCM_PrintObs(FILE* fp, const RTCM_OBS* obs, int sys, int nfreq, int extended, const char* header, ...)
    __attribute__((format(printf, 6, 7)));
// height 1: the record carries the antenna height (1006).
void RTCM_PrintArp(FILE* fp, const RTCM_ARP_ECEF* arp, int height, const char* header, ...)
    __attribute__((format(printf, 4, 5)));
// serial 1: the record carries the serial number (1008).
void RTCM_PrintAntenna(FILE* fp, const RTCM_ANTENNA* ant, int serial, const char* header, ...)
    __attribute__((format(printf, 4, 5)));
void RTCM_PrintText(FILE* fp, const RTCM_UTF8_DATA* text, const char* header, ...)
    __attribute__((format(printf, 3, 4)));
void RTCM_PrintRcvAnt(FILE* fp, const RTCM_RCVANT_DESC* desc, const char* header, ...)
    __attribute__((format(printf, 3, 4)));
void RTCM_PrintMsm(FILE* fp, const RTCM_MSM* msm, const char* header, ...) __attribute__((format(printf, 3, 4)));
void RTCM_PrintGloCpBias(FILE* fp, const RTCM_GLO_CPBIAS* bias, const char* header, ...)
    __attribute__((format(printf, 3, 4)));
