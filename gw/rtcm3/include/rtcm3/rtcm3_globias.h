// GLONASS code-phase bias classes of receiver makes: eighteen built-in
// classes and up to 100 user classes from the environment
// (KX_ADD_GLOBIAS_CLASS, KX_ADD_GLOBIAS_CLASS_00 .. _98, each
// "CODE,description,cb1,cb2,pb1,pb2"), read once per process on the first
// lookup or listing. Class index 0: not found; 1..18 built in; 19 + u user
// class u. The bounded string copy strncpy_term comes with this header.
#pragma once

#include <cstdio>

#include "gnss_base/gnss_strcopy.h"

inline constexpr int GLO_BIAS_BUILTIN_CLASSES = 18;
inline constexpr int GLO_BIAS_MAX_USER_CLASSES = 100;

// Exact, case-insensitive; user classes first.
int find_glo_bias_class(const char* code);
// Names of 4 or more characters: find_glo_bias_class; shorter names: the
// class matching the first three characters with the highest fourth one.
int find_glo_bias_class_by_prefix(const char* name);
// Reads the user classes from the environment (once per process; later
// calls read nothing); the number of user classes.
int load_user_glo_bias_classes();
// Class index with the three code and three phase biases; 0 when not found.
int get_glo_bias_class_biases(const char* name, double code_bias[3], double phase_bias[3]);
// Class index with code minus phase bias of the three signals; 0 not found.
int get_glo_bias_class_cpb(const char* name, double cpb[3]);
int print_glo_bias_classes(FILE* out);
