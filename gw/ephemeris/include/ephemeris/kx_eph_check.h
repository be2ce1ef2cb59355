// Validity checks of decoded broadcast records (before completion) and the
// health tests of the evaluators. A check returns 0 or the code of its first
// failing test; a value that is not finite fails the test of its field.
#pragma once

int kx_eph_gps_check_set(const void* rec);
int kx_eph_qzss_check_set(const void* rec);
int kx_eph_irnss_check_set(const void* rec);
int kx_eph_gal_check_set(const void* rec);
int kx_eph_bds_check_set(const void* rec);
int kx_eph_sbas_check_set(const void* rec);
int kx_eph_glo_check_set(const void* rec);  // prints one line for an eccentric orbit

// 0 healthy, -1 unhealthy.
int kx_eph_gps_health(const void* rec);
int kx_eph_qzss_health(const void* rec);
int kx_eph_irnss_health(const void* rec);
int kx_eph_gal_health(const void* rec);
int kx_eph_bds_health(const void* rec);
int kx_eph_sbas_health(const void* rec);
int kx_eph_glo_health(const void* rec);
