// A station block of an ocean loading coefficient file (BLQ) with the
// coefficients of Onsala on the Swedish west coast, where the ocean tides
// move the ground by millimetres to a centimetre: for tests of the ocean
// loading of a station at any place.
#pragma once

#include <sstream>
#include <string>

namespace obsgen_testing {

// The file's text: one block of the given name at latitude, longitude
// (degrees); with broken, its first line of amplitudes is cut short.
inline std::string OnsalaBlqFile(const std::string& name, double lat, double lon, bool broken = false) {
    std::ostringstream f;
    f.precision(10);
    f << "$$ Ocean loading displacement\n$$ END HEADER\n\n  " << name
      << "\n$$ Complete FES2004\n$$ Computed by hand\n$$ " << name << ",                 RADI TANG  lon/lat:   " << lon
      << "   " << lat << "    0.0000\n"
      << (broken ? "  .00352 .00123 .00080\n"
                 : "  .00352 .00123 .00080 .00032 .00187 .00112 .00063 .00003 .00082 .00044 .00037\n")
      << "  .00144 .00035 .00035 .00008 .00053 .00049 .00018 .00009 .00012 .00005 .00006\n"
         "  .00086 .00023 .00023 .00006 .00029 .00028 .00010 .00007 .00004 .00002 .00001\n"
         "   -64.7  -52.0  -96.2  -55.2  -58.8 -151.4  -65.6 -138.1    8.4    5.2    2.1\n"
         "    85.5  114.5   56.5  113.6   99.4   19.1   94.1  -10.4 -167.4 -170.0 -177.7\n"
         "   109.5  147.0   92.7  148.8   50.5  -55.1   36.4 -170.4  -15.0    2.3    5.2\n"
         "$$ END TABLE\n";
    return f.str();
}

}  // namespace obsgen_testing
