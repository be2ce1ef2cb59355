// The service program.
#include "mirvo/mirvo_entry.h"

int main(int argc, char** argv) { return mirvo::MirvoMain(argc, argv); }
