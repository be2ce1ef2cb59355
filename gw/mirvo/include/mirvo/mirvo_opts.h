// The option object: every setting of the service with its default. main
// fills one from the command line, every thread works on a private copy and
// reads the fields directly; the setter interface serves embedding code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "obsgen/kxmvo_options.h"

namespace mirvo {

// Setter interface for an application that embeds the service. Every setter
// stores its argument and returns 0 unless noted; texts are copied (a null
// text counts as empty).
class MirvoOptsPublicApi {
public:
    // Virtual so that deleting through an interface pointer runs the MirvoOpts destructor as well,
    // and with it the release of the owned kxmvoOptions block, which a unique_ptr member frees
    // when its object is destroyed.
    virtual ~MirvoOptsPublicApi() = default;
    // Gives embedding code the interface view of the object; MirvoOpts answers with itself, so the
    // result is the same object the caller already holds, not a copy.
    virtual MirvoOptsPublicApi* GetSelf() = 0;
    virtual void Release() = 0;              // destroys and frees the object
    virtual int SetDebugMask(int mask) = 0;  // returns the previous mask
    virtual int SetApiMode(uint8_t v) = 0;
    virtual int SetApiFlag(uint8_t v) = 0;
    virtual int SetCdis(int v) = 0;
    virtual int SetCreq(int v) = 0;
    // In MirvoOpts every text setter goes through Store, which copies the characters, so the
    // caller may free or reuse its buffer as soon as the call returns; no text setter keeps the
    // pointer.
    virtual int SetDatumDefFile(const char* v) = 0;
    virtual int SetProf(uint8_t v) = 0;
    virtual int SetRefused(int v) = 0;  // refuses: -1, nothing changes
    virtual int SetPtides(int v) = 0;
    virtual int SetRefDatumSet(uint8_t v) = 0;
    virtual int SetRtcmEnabled(uint8_t v) = 0;
    virtual int SetGgaInputAddr(const char* v) = 0;
    virtual int SetPosLogName(const char* v) = 0;
    virtual int SetGloBiasClass(const char* v) = 0;
    virtual int SetMcGroup(const char* v) = 0;
    virtual int SetMcInterface(const char* v) = 0;
    virtual int SetSrcMountpoint(const char* v) = 0;
    virtual int SetSrcPassword(const char* v) = 0;
    virtual int SetSrcUser(const char* v) = 0;
    virtual int SetRe(double v) = 0;
    virtual int SetRi(double v) = 0;
    virtual int SetRo(double v) = 0;
    virtual int SetPid(int v) = 0;
    virtual int SetRefDatum(const char* v) = 0;
    virtual int SetRdist(double v) = 0;
    virtual int SetRfixPos(const double* llh) = 0;  // three doubles
    virtual int SetRfixSet(uint8_t v) = 0;
    virtual int SetRupd(double v) = 0;
    virtual int SetRtcmOutputAddr(const char* v) = 0;
    virtual int SetFakeNtripServer(uint8_t v) = 0;
    virtual int SetOssPort(int v) = 0;
    virtual int SetRtcmStationId(int v) = 0;
    virtual int SetSdbNameIsDefault(uint8_t v) = 0;
    virtual int SetSid(int v) = 0;
    virtual int SetMinaNeg(double v) = 0;  // the stored value itself
    virtual int SetMaxa(double v) = 0;
    virtual int SetSsrDatum(const char* v) = 0;
    virtual int SetTeskInput(uint8_t v) = 0;
    virtual int SetSrcAddr(const char* v) = 0;
    virtual int SetDbg1029(int v) = 0;
    virtual int SetStderrLogName(const char* v) = 0;
    virtual int SetStderrToStdout(uint8_t v) = 0;
    virtual int SetStdoutLogName(const char* v) = 0;
    virtual int SetSystemTime(uint8_t v) = 0;
    virtual int SetApiFlagB(uint8_t v) = 0;
    virtual int SetSdbName(const char* v) = 0;
    virtual int SetApiValueG(int v) = 0;
    virtual int SetApiValueB(int v) = 0;
    virtual int SetApiValueC(int v) = 0;
    virtual int SetApiValueD(int v) = 0;
    virtual int SetApiValueE(int v) = 0;
    virtual int SetApiValueF(int v) = 0;
    virtual int SetRtcmMsm(uint8_t v) = 0;
    virtual int SetSvAtxFile(const char* v) = 0;
    virtual int SetTropoMaxDist(double v) = 0;
    virtual int SetTropoWeightPower(int v) = 0;
    virtual int SetTropoOrder(int v) = 0;
    virtual int SetTropoMinFixedSv(int v) = 0;
    virtual int SetIonoWeightScale(double v) = 0;
    virtual int SetIonoMaxDist(double v) = 0;
    virtual int SetIonoWeightPower(int v) = 0;
    virtual int SetIonoOrder(int v) = 0;
    virtual int SetIonoMinFixedSv(int v) = 0;
    virtual int SetIonoMinFixedSig(int v) = 0;
    virtual int SetTropoMaxNearestDist(double v) = 0;
    virtual int SetIonoMaxNearestDist(double v) = 0;
    virtual int SetTropoMinStations(int v) = 0;
    virtual int SetIonoMinStations(int v) = 0;
    virtual int SetMaxPrediction(double v) = 0;  // also stored into maxa
    virtual int SetApiTimeout(double v) = 0;
    virtual int SetRcvrDescriptor(const char* v) = 0;
    virtual int SetIonoAiding(int v) = 0;
    virtual int SetStreamName(const char* v) = 0;
    virtual int SetInputName(const char* v) = 0;
    virtual int SetMetaEnabled(uint8_t v) = 0;
    virtual int SetMetaCoalesce(uint8_t v) = 0;
    virtual int SetMetaFlagB(uint8_t v) = 0;
    virtual int SetIgnored(int v) = 0;  // accepts and does nothing
    virtual int SetDisGps(uint8_t v) = 0;
    virtual int SetDisGlo(uint8_t v) = 0;
    virtual int SetDisGal(uint8_t v) = 0;
    virtual int SetDisBds(uint8_t v) = 0;
    virtual int SetProviderMode(int mode) = 0;
    virtual int SetRtcmResiduals(uint8_t v) = 0;
    virtual int SetTeskDecoderSetting(int v) = 0;
    virtual int SetMovingVrsDist(double v) = 0;
    virtual int SetZephraSsr3(uint8_t v) = 0;
    virtual int SetQuiet(uint8_t v) = 0;
    virtual int SetDisQzs(uint8_t v) = 0;
    virtual int SetMode(const char* name) = 0;
    virtual int SetProviderFlagC(uint8_t v) = 0;
    virtual int SetProviderModeAlt(int mode) = 0;  // the same routine as SetProviderMode
    virtual int SetReconnectInterval(int seconds) = 0;
    virtual int SetNtripVersion(int v) = 0;
    virtual int SetSvAtxMode(int v) = 0;
    virtual int SetDisNavic(uint8_t v) = 0;
    virtual int SetDisSbas(uint8_t v) = 0;
    virtual int SetApiValueA(int v) = 0;
    virtual int SetInsecure(int v) = 0;
    virtual const char* GetModeName() = 0;
};

// The plain data part; the constructor sets every default.
struct MirvoOptsBase {
    int32_t pid = -1;
    int32_t sid = -1;
    // Paired with sdbNameIsDefault, which is 1 by default: SetSdbName stores only the name and
    // leaves that flag untouched, so code reading the flag sees 1 until SetSdbNameIsDefault(0) is
    // called separately.
    std::string sdbName = "tlwssrdb.sdb";
    std::string ggaInputAddr;
    std::string rtcmOutputAddr;  // "-" = write to the GGA connection
    uint8_t apiFlag = 0;
    std::string auxText;
    int32_t auxValue = 0;
    std::string dgpName;
    uint8_t apiMode = 0;
    double apiTimeout = 60.0;
    uint8_t sdbNameIsDefault = 1;
    double ri = 1.0;  // output interval, s
    double ro = 0.8;  // output offset to the rover time, s
    double re = 1.0;  // epoch offset of the output time tags, s
    uint8_t sharedEph = 0;
    uint8_t dgpEnabled = 0;
    uint8_t rtcmEnabled = 0;
    uint8_t rtcmMsm = 0;
    uint8_t rtcmResiduals = 0;
    int32_t ossPort = 0;
    uint8_t fakeNtripServer = 0;
    uint8_t systemTime = 0;
    uint8_t daemonMode = 0;
    uint8_t unfixSv = 0;
    uint8_t alwaysPhase = 0;
    uint8_t kxIpEnabled = 1;
    std::string rcvrId;
    uint8_t connectMain = 1;
    std::string stdoutLogName;
    std::string stderrLogName;
    uint8_t stderrToStdout = 0;
    std::string posLogName;
    std::string ssrDatum;
    std::string refDatum;
    std::string datumDefFile;
    uint8_t refDatumSet = 0;
    double rdist = 100.0;
    double rupd = -1.0;
    double rfixPos[3] = {0.0, 0.0, 0.0};  // deg, deg, m
    uint8_t rfixSet = 0;
    int32_t ptides = 0;
    // The interface has no setter for tropoModel, oceanLoadingFile, ephDbPath, minsv, metaNoRead,
    // metaNoWrite or the serial settings at the end; embedding code can change them only through
    // the public fields.
    int32_t tropoModel = 45;
    int32_t svAtxMode = 0;
    std::string svAtxFile;
    std::string oceanLoadingFile;  // "-OL": BLQ file of the virtual station's ocean loading
    std::string ephDbPath;
    // Written by SetMaxa and also by SetMaxPrediction, so when both are called the later call
    // decides the value.
    double maxa = 120.0;
    double minaNeg = 5.0;  // "-mina=x" stores -x
    int32_t minsv = 2;
    uint8_t dnb = 0;
    uint8_t prof = 0;
    int32_t debugMask = 0;
    int32_t creq = 0xCF;
    int32_t cdis = 0;
    int32_t rtcmStationId = 0;
    int32_t dbg1029 = 0;
    std::string gloBiasClass = "TLW";
    std::string rcvrDescriptor = "Tallwick ORVANE";
    uint8_t disGlo = 0;
    uint8_t disGps = 0;
    uint8_t disBds = 0;
    uint8_t disGal = 0;
    // Defaults of the system switches: 0 for GPS, GLONASS, Galileo and BeiDou, 1 for QZSS, NavIC
    // and SBAS. Each of the seven has its own setter, which stores the byte as given.
    uint8_t disQzs = 1;
    uint8_t disNavic = 1;
    uint8_t disSbas = 1;
    uint8_t disIG = 0;
    uint8_t disTG = 0;
    int32_t disIGId = -1;
    int32_t disTGId = -1;
    uint8_t teskInput = 0;
    uint8_t apiFlagB = 0;
    uint8_t providerFlagA = 0;
    uint8_t providerFlagB = 0;
    uint8_t providerFlagC = 0;
    int32_t teskDecoderSetting = 0;
    std::string modeName = "GENERIC";
    std::string streamName;
    std::string inputName;
    std::string srcAddr;
    std::string srcMountpoint;
    std::string srcUser;
    std::string srcPassword;
    int32_t ntripVersion = 0;
    int32_t apiValueA = 0;
    int32_t insecure = 0;
    std::string mcGroup;
    std::string mcInterface;
    double dbcz = 0.0;
    double dbce = 0.0;
    double reconnectInterval = 4.0;
    int32_t ionoAiding = 0;
    uint8_t ionoAidFlag = 0;
    std::string ionoObsRcvrName = "MIRVO";
    std::string ionoObsText;
    // The default equals "IONO", the third name under which the ionosphere observation control is
    // registered with the runtime; like ionoObsRcvrName it has no setter in the interface.
    std::string ionoObsCtlName = "IONO";
    int32_t ionoFilter = 0;
    int32_t apiValueB = 8000;
    int32_t apiValueC = 7000;
    int32_t apiValueD = 0;
    int32_t apiValueE = -1;
    int32_t apiValueF = -1;
    int32_t apiValueG = 0;
    uint8_t metaEnabled = 0;
    uint8_t metaFlagB = 1;
    uint8_t metaNoRead = 0;
    uint8_t metaNoWrite = 0;
    uint8_t metaGeneralOnly = 0;
    uint8_t metaDiscard = 0;
    uint8_t metaCoalesce = 0;
    int32_t onoffPeriod = 0;
    int32_t onoffPhase = 0;
    int32_t moveSpeed = 0;  // km/h
    double movingVrsDist = -1.0;
    uint8_t zephraSsr3 = 0;
    uint8_t quiet = 0;
    int32_t baud = 115200;
    int32_t rtsCts = 0;
    // "8N1" in the usual serial notation: eight data bits, no parity, one stop bit.
    std::string serialFraming = "8N1";

    // Switch of a GNSS by system index 0..6 (GPS, GLONASS, Galileo, SBAS,
    // QZSS, BeiDou, NavIC); any other index counts as switched off.
    bool IsSystemDisabled(int gnss) const;
};

// Joins the two bases: the setters declared by the interface write the fields inherited from
// MirvoOptsBase, except the tropo and iono setters, which write into the separate kxmvoOptions
// block. Threads read the fields directly from their own copies, so a setter's change reaches only
// the object it is called on.
class MirvoOpts : public MirvoOptsPublicApi, public MirvoOptsBase {
public:
    MirvoOpts();
    // Written by hand because the unique_ptr member makes the implicit copy constructor and copy
    // assignment unavailable; per the kxmvoOptions comment both deep-copy the block, so two copies
    // never share it and a tropo or iono setter on one leaves the other untouched.
    MirvoOpts(const MirvoOpts& other);
    MirvoOpts& operator=(const MirvoOpts& other);
    ~MirvoOpts() override;

    // The generator's options, a block of its own (deep-copied with the object).
    std::unique_ptr<KXMVO_Options> kxmvoOptions;

    // Writes the usage text to `out` (standard output by default) and flushes;
    // `tmpDir` is the current temporary directory shown by "-tmp".
    void PrintUsage(const std::string& tmpDir, std::FILE* out = stdout) const;

    MirvoOptsPublicApi* GetSelf() override { return this; }
    // Deletes through the most derived type, so the object must have been made with new and
    // nothing may touch it after the call; an instance on the stack or inside another object must
    // never be released this way.
    void Release() override { delete this; }
    // Defined out of line; since it returns the mask in force before the call, a caller can
    // restore the old setting later by passing that value back.
    int SetDebugMask(int mask) override;
    // The inline setters below store without any range check and return 0 whatever the value: a
    // zero, negative or out-of-range number is kept as given, and any check falls to the code that
    // reads the field.
    int SetApiMode(uint8_t v) override {
        apiMode = v;
        return 0;
    }
    int SetApiFlag(uint8_t v) override {
        apiFlag = v;
        return 0;
    }
    int SetCdis(int v) override {
        cdis = v;
        return 0;
    }
    int SetCreq(int v) override {
        creq = v;
        return 0;
    }
    // Because Store copies the text, a null pointer clears the file name to an empty string
    // instead of leaving the previous name in place.
    int SetDatumDefFile(const char* v) override { return Store(datumDefFile, v); }
    int SetProf(uint8_t v) override {
        prof = v;
        return 0;
    }
    int SetRefused(int) override { return -1; }
    int SetPtides(int v) override {
        ptides = v;
        return 0;
    }
    int SetRefDatumSet(uint8_t v) override {
        refDatumSet = v;
        return 0;
    }
    int SetRtcmEnabled(uint8_t v) override {
        rtcmEnabled = v;
        return 0;
    }
    int SetGgaInputAddr(const char* v) override { return Store(ggaInputAddr, v); }
    int SetPosLogName(const char* v) override { return Store(posLogName, v); }
    int SetGloBiasClass(const char* v) override { return Store(gloBiasClass, v); }
    int SetMcGroup(const char* v) override { return Store(mcGroup, v); }
    int SetMcInterface(const char* v) override { return Store(mcInterface, v); }
    int SetSrcMountpoint(const char* v) override { return Store(srcMountpoint, v); }
    int SetSrcPassword(const char* v) override { return Store(srcPassword, v); }
    int SetSrcUser(const char* v) override { return Store(srcUser, v); }
    // Each timing value has its own call and none adjusts the others: SetRi(5) leaves ro at 0.8
    // and re at 1.0 when they still hold their defaults.
    int SetRe(double v) override {
        re = v;
        return 0;
    }
    int SetRi(double v) override {
        ri = v;
        return 0;
    }
    int SetRo(double v) override {
        ro = v;
        return 0;
    }
    int SetPid(int v) override {
        pid = v;
        return 0;
    }
    int SetRefDatum(const char* v) override { return Store(refDatum, v); }
    int SetRdist(double v) override {
        rdist = v;
        return 0;
    }
    int SetRfixPos(const double* llh) override;
    int SetRfixSet(uint8_t v) override {
        rfixSet = v;
        return 0;
    }
    int SetRupd(double v) override {
        rupd = v;
        return 0;
    }
    int SetRtcmOutputAddr(const char* v) override { return Store(rtcmOutputAddr, v); }
    int SetFakeNtripServer(uint8_t v) override {
        fakeNtripServer = v;
        return 0;
    }
    int SetOssPort(int v) override {
        ossPort = v;
        return 0;
    }
    int SetRtcmStationId(int v) override {
        rtcmStationId = v;
        return 0;
    }
    int SetSdbNameIsDefault(uint8_t v) override {
        sdbNameIsDefault = v;
        return 0;
    }
    int SetSid(int v) override {
        sid = v;
        return 0;
    }
    // Stores the value unchanged, whereas "-mina=x" on the command line stores -x: to get what
    // "-mina=5" gives, pass -5 here.
    int SetMinaNeg(double v) override {
        minaNeg = v;
        return 0;
    }
    int SetMaxa(double v) override {
        maxa = v;
        return 0;
    }
    int SetSsrDatum(const char* v) override { return Store(ssrDatum, v); }
    int SetTeskInput(uint8_t v) override {
        teskInput = v;
        return 0;
    }
    int SetSrcAddr(const char* v) override { return Store(srcAddr, v); }
    int SetDbg1029(int v) override {
        dbg1029 = v;
        return 0;
    }
    int SetStderrLogName(const char* v) override { return Store(stderrLogName, v); }
    int SetStderrToStdout(uint8_t v) override {
        stderrToStdout = v;
        return 0;
    }
    int SetStdoutLogName(const char* v) override { return Store(stdoutLogName, v); }
    int SetSystemTime(uint8_t v) override {
        systemTime = v;
        return 0;
    }
    int SetApiFlagB(uint8_t v) override {
        apiFlagB = v;
        return 0;
    }
    int SetSdbName(const char* v) override { return Store(sdbName, v); }
    int SetApiValueG(int v) override {
        apiValueG = v;
        return 0;
    }
    int SetApiValueB(int v) override {
        apiValueB = v;
        return 0;
    }
    int SetApiValueC(int v) override {
        apiValueC = v;
        return 0;
    }
    int SetApiValueD(int v) override {
        apiValueD = v;
        return 0;
    }
    int SetApiValueE(int v) override {
        apiValueE = v;
        return 0;
    }
    int SetApiValueF(int v) override {
        apiValueF = v;
        return 0;
    }
    int SetRtcmMsm(uint8_t v) override {
        rtcmMsm = v;
        return 0;
    }
    int SetSvAtxFile(const char* v) override { return Store(svAtxFile, v); }
    // The tropo and iono setters dereference kxmvoOptions without a null check, so the block must
    // exist when they run; they change only this object's own block.
    int SetTropoMaxDist(double v) override {
        kxmvoOptions->tropo_max_dist = v;
        return 0;
    }
    int SetTropoWeightPower(int v) override {
        kxmvoOptions->tropo_weight_power = v;
        return 0;
    }
    int SetTropoOrder(int v) override {
        kxmvoOptions->tropo_order = v;
        return 0;
    }
    int SetTropoMinFixedSv(int v) override {
        kxmvoOptions->tropo_min_fixed_sv = v;
        return 0;
    }
    int SetIonoWeightScale(double v) override {
        kxmvoOptions->iono_weight_scale = v;
        return 0;
    }
    int SetIonoMaxDist(double v) override {
        kxmvoOptions->iono_max_dist = v;
        return 0;
    }
    int SetIonoWeightPower(int v) override {
        kxmvoOptions->iono_weight_power = v;
        return 0;
    }
    int SetIonoOrder(int v) override {
        kxmvoOptions->iono_order = v;
        return 0;
    }
    int SetIonoMinFixedSv(int v) override {
        kxmvoOptions->iono_min_fixed_sv = v;
        return 0;
    }
    int SetIonoMinFixedSig(int v) override {
        kxmvoOptions->iono_min_fixed_sig = v;
        return 0;
    }
    int SetTropoMaxNearestDist(double v) override {
        kxmvoOptions->tropo_max_nearest_dist = v;
        return 0;
    }
    int SetIonoMaxNearestDist(double v) override {
        kxmvoOptions->iono_max_nearest_dist = v;
        return 0;
    }
    int SetTropoMinStations(int v) override {
        kxmvoOptions->tropo_min_stations = v;
        return 0;
    }
    int SetIonoMinStations(int v) override {
        kxmvoOptions->iono_min_stations = v;
        return 0;
    }
    int SetMaxPrediction(double v) override;
    int SetApiTimeout(double v) override {
        apiTimeout = v;
        return 0;
    }
    int SetRcvrDescriptor(const char* v) override { return Store(rcvrDescriptor, v); }
    int SetIonoAiding(int v) override {
        ionoAiding = v;
        return 0;
    }
    int SetStreamName(const char* v) override { return Store(streamName, v); }
    int SetInputName(const char* v) override { return Store(inputName, v); }
    int SetMetaEnabled(uint8_t v) override {
        metaEnabled = v;
        return 0;
    }
    int SetMetaCoalesce(uint8_t v) override {
        metaCoalesce = v;
        return 0;
    }
    int SetMetaFlagB(uint8_t v) override {
        metaFlagB = v;
        return 0;
    }
    int SetIgnored(int) override { return 0; }
    int SetDisGps(uint8_t v) override {
        disGps = v;
        return 0;
    }
    int SetDisGlo(uint8_t v) override {
        disGlo = v;
        return 0;
    }
    int SetDisGal(uint8_t v) override {
        disGal = v;
        return 0;
    }
    int SetDisBds(uint8_t v) override {
        disBds = v;
        return 0;
    }
    // Provider-specific behaviour is not available: minus the low byte of
    // the mode, nothing changes.
    int SetProviderMode(int mode) override;
    int SetRtcmResiduals(uint8_t v) override {
        rtcmResiduals = v;
        return 0;
    }
    int SetTeskDecoderSetting(int v) override {
        teskDecoderSetting = v;
        return 0;
    }
    int SetMovingVrsDist(double v) override {
        movingVrsDist = v;
        return 0;
    }
    int SetZephraSsr3(uint8_t v) override {
        zephraSsr3 = v;
        return 0;
    }
    int SetQuiet(uint8_t v) override {
        quiet = v;
        return 0;
    }
    int SetDisQzs(uint8_t v) override {
        disQzs = v;
        return 0;
    }
    // "" and "GENERIC" are taken (0); "HALDRIC_NET" and "ZEPHRA" need a
    // provider mode (-1 here); null -1; any other name -10.
    int SetMode(const char* name) override;
    int SetProviderFlagC(uint8_t v) override {
        providerFlagC = v;
        return 0;
    }
    // Forwards to SetProviderMode and returns its result unchanged: for mode 0x0102 the low byte
    // is 2, so the result is -2 and no field changes.
    int SetProviderModeAlt(int mode) override { return SetProviderMode(mode); }
    // The int is converted to the double field, so only whole seconds can be set here:
    // SetReconnectInterval(3) gives 3.0. A fractional value such as the default 4.0 plus a half
    // can only be written into the field directly.
    int SetReconnectInterval(int seconds) override {
        reconnectInterval = seconds;
        return 0;
    }
    int SetNtripVersion(int v) override {
        ntripVersion = v;
        return 0;
    }
    int SetSvAtxMode(int v) override {
        svAtxMode = v;
        return 0;
    }
    int SetDisNavic(uint8_t v) override {
        disNavic = v;
        return 0;
    }
    int SetDisSbas(uint8_t v) override {
        disSbas = v;
        return 0;
    }
    int SetApiValueA(int v) override {
        apiValueA = v;
        return 0;
    }
    int SetInsecure(int v) override {
        insecure = v;
        return 0;
    }
    // Returns a pointer into modeName's own buffer. It stays valid only while modeName is not
    // modified and the object lives, so a caller that keeps the name must copy it.
    const char* GetModeName() override { return modeName.c_str(); }

private:
    // Shared by every text setter. Building a std::string from a null pointer is undefined, hence
    // the check: null and "" both leave an empty field. It always returns 0, so no text setter
    // ever reports a failure.
    static int Store(std::string& field, const char* v) {
        field = v ? v : "";
        return 0;
    }
};

}  // namespace mirvo
