// The usage text of the service.
#include <cstdio>

#include "mirvo/mirvo_interp_opts.h"
#include "mirvo/mirvo_opts.h"

namespace mirvo {

void MirvoOpts::PrintUsage(const std::string& tmpDir, std::FILE* out) const {
    auto line = [out](const char* text) {
        std::fputs(text, out);
        std::fputc('\n', out);
    };
    line("USAGE MIRVO [options]");
    line("Options:");
    line("  -i=address   - rover pos and time from GGA+ZDA input [tcp_addr:port,port,comX,...]");
    line("  +syst        - assume system time beeing correct to a few minutes (then NMEA ZDA not required)");
    line("  -o=address   - RTCM output address or '-', which means do output to GGA channel");
    line("  -oss=port    - RTCM output simplex server port number");
    line("  -ont         - enable fake NTRIP server on RTCM output server");
    std::fprintf(out, "  -ri=x.x      - output interval [%.1f]\n", ri);
    std::fprintf(out, "  -ro=x.x      - output offset to last GGA [%.1f]\n", ro);
    std::fprintf(out, "  -re=x        - output epoch offset to last GGA [%.1f]\n", re);
    line("  -dgp=NAME    - enable ShrdObs/ShrdDGP output with name NAME");
    line("  -rtcm        - enable RTCM output");
    line("  -rtcmmsm     - enable RTCM MSM output (with TESK input only)");
    line("  -rtcmid=n    - set RtcmReferenceStationId to n for RTCM output [0=auto]");
    line("  -sm          - enable shared memory Ephemeris");
    line("  -n=name      - set KX_IP rcvr_id to name (default: shrd DGP name or TCP/IP output");
    line("                 server port or process PID");
    line("  -nokxip      - don't start KX_IP thread (implies '-C' argument)");
    line("  -C           - do not connect to KXMAIN");
    line("  -ssrdatum=NAME    - assume SSR is in datum NAME");
    line("  -refdatum=NAME    - datum for DGP/RTCM output");
    line("  -datumdef=FNAME   - datum trafo defined in file FNAME");
    line("  -atx_sv[=FNAME]   - read and apply Satellite Antenna PCV corrections from file: FNAME");
    line("                      Will extract and use builtin ATX file if FNAME not given, see also '-tmp' option.");
    line("  -atx_sv_0[=FNAME] - set PCV_0 mode, optionally with Antenna corrections from file: FNAME");
    std::fprintf(out, "  -maxa=x.x    - max SSR age (seconds after end of epoch validity) [%.1f]\n", maxa);
    std::fprintf(out, "  -mina=x.x    - min SSR age (seconds before start of epoch validity) [%.1f]\n", -minaNeg);
    std::fprintf(out, "  -minsv=n     - minimum number of SVs per GNSS [%d]\n", minsv);
    std::fprintf(out, "  -rdist=n     - distance of virtual reference from user position [%.0fm]\n", rdist);
    std::fprintf(out, "  -rupd=x.x    - update virtual reference position at most every x.x s or not at all [%.1fs]\n", rupd);
    line("  -rfix=B,L,h  - fixed virtual reference position [deg,deg,m] with");
    line("                  B = latitude x.xxxx,  L = longitude x.xxxx, h = ellips. height");
    line("  -glo=xxx     - introduce GLONASS observation biases for GLO Class xxx");
    line("                 (use -glo=? to show possible GLO classes xxx)");
    line("  -g           - disable GLONASS data output (same as new -dis-GLO option)");
    line("  -dis-XXX     - disable GNSS: XXX one of [GPS,GLO,GAL,BDS]");
    line("  -en-XXX      - enable GNSS: XXX one of [QZS,...]");
    std::fprintf(out, "  -1029dbg=n   - enable mirvo epoch status output via RTCM 1029 UTF8 message [%i]\n", dbg1029);
    line("  -rtcmres     - enable RTCM Network Residuals messages (experimental)");
    line("  -dly[=x.x]   - startup delay [0.0]sec. With +syst waits also for plausible system time.");
    line("  -uptime=x.x  - startup delay until system uptime >= x seconds");
    line("  -daemon      - daemoninze after start (detach from controlling terminal)");
    line("  -quiet       - be more quiet on stderr");
    line("  -H           - don't install signal handler");
    line("  -baud=n      - selects serial baudrate");
    line("  -rtscts      - enable RS232 RTS/CTS handshake");
    line("");
    line("TESK input Options:");
    line("  -zid=name              - gives the TESK input a name (used also for storage of metadata and crypto keys)");
    line("  -z[n]=address          - activate TESK mode and connect to TESK server address [tcp_addr:port]");
    line("                           Use n={0..9} if you want to run multiple TESK input channels.");
    line("                           Warning: data on all channels will be merged and must be 'coherent'!");
    line("  -N[n]=name[,user:pwd]  - select TESK NTRIP source name with User:Password (for channel n)");
    line("  -MC[n]=group-addr[,if] - join UDP multicast group on specified interface");
    line("                           (to be used with '-z=portnumS'), with:");
    line("                              group-addr - multicast address");
    line("                              if         - network interface IP address []");
    line("  -nv=(1|2)              - NTRIP version to use on Caster connect [0=default NTRIP2]");
    line("  -dbcz=x.x              - detect broken tesk input connection feature, timeout [s], default 0=disabled");
    line("  -dbce=x.x              - detect broken ephemeris input connection feature, timeout [s], default 0=disabled");
    line("  -eph[n]=address        - read ephemerides messages from server address [tcp_addr:port]");
    line("                           Use n={0..9} if you want to run multiple input channels.");
    line("  -NE[n]=name[,user:pwd] - select Ephemeris NTRIP source name with User:Password (for channel n)");
    line("  -meta[=dir]            - enable metadata storage/cache at filesystem path 'dir', default='.\\mvodata'");
    std::fprintf(out, "  -tmp=dir               - store temporary files into 'dir', \"NONE\" for disable, default is '%s'\n", tmpDir.c_str());
    line("  -mode=...              - enable vendor/provider specific behavior: 'HALDRIC_NET', ...");
    line("");
    line("TESK processing Options:");
    std::fprintf(out, "  -IA=n      - enable/set iono-aiding mode [0|1|2], default is %i\n", ionoAiding);
    std::fprintf(out, "  -IPF=n     - enable/set iono filter mode [0|1], default is %i\n", ionoFilter);
    line("  -VRS=dist  - moving VRS instead of PRS, with min. update distance dist [m], -1.0=off");
    line("");
    InterpolationOptionsHelp(out, " ");
    line("");
    line("Testing/Debugging Options:");
    line("  -meta_dr    - disable reading TESK metadata from file storage");
    line("  -meta_dw    - disable writing TESK metadata to file storage");
    line("  -meta_dis   - ignore/discard TESK metadata received by TESK input stream");
    line("  -meta_co    - enable coalescing of metadata files");
    line("  -meta_ns    - store only general meta-data which is not specific to individual TESK streams");
    line("  -debug=n    - enable debug output, n is bitmask for different debug info:");
    line("                 Epoch=1, SsrStore/SsrSets=2, Ephem=4, SsrToOsr=8, Osr2Dgp=16, Osr2Rtcm=32,");
    line("                 GGA/ZDA=64, RtcmEpoch=128, Gpsd=256, KXIP=512, TESK/RTCM3IN=1024,");
    line("                 TESK_decode=2048, KXMVO=4096, GNSS_OBS=8192, LBand=16384, NVRam=32768");
    line("  +dLS=NAME   - enable stdout logging (redirection) to file [KX_DATA\\]NAMEddds.out");
    line("  +dLE=NAME   - enable stderr logging (redirection) to file [KX_DATA\\]NAMEddds.err");
    line("  +dLE        - redirect stderr output into stdout file/pipe");
    line("  +dPOS=NAME  - enable rover position/GGA loggin to file [KX_DATA\\]NAMEddds.log");
    line("  +move=spd   - simulate moving rover with speed spd [km/h]");
    line("  -insecure   - disable SSL/TLS certificate validation");
    line("  -edb=PATH   - enable ephemeris database usage, specify path");
    line("  -prof       - enable runtime profiling");
    line("");
    std::fflush(out);
}

}  // namespace mirvo
