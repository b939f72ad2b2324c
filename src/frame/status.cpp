#include "frame/status.h"

#include <cstring>

namespace qv {

// Most listed errors map to their own negated number, but some share a code: 2, 3 and 126 all give
// -2, and 193 gives the same -1392 as 1392.
int32_t StatusFromWinError(uint32_t windows_error) {
    switch (windows_error) {
    case 0: return 0;
    case 2: case 3: case 126: return -2;
    case 4: return -4;
    case 5: case 1314: return -5;
    case 8: return -8;
    case 13: return -13;
    case 19: return -19;
    case 21: return -5023;
    case 23: return -23;
    case 32: return -32;
    case 34: return -34;
    case 50: return -50;
    case 53: return -53;
    case 64: case 67: return -67;
    case 71: return -71;
    case 80: case 183: return -80;
    case 86: return -86;
    case 87: return -87;
    case 112: return -112;
    case 121: return -121;
    case 123: return -123;
    case 170: return -170;
    case 193: return -1392;
    case 234: return -234;
    case 327: return -327;
    case 1113: return -1113;
    case 1219: return -1219;
    case 1326: return -1326;
    case 1327: return -1327;
    case 1328: return -1328;
    case 1329: return -1329;
    case 1330: return -1330;
    case 1331: return -1331;
    case 1380: case 1385: return -1380;
    case 1392: return -1392;
    case 1396: return -1396;
    case 1450: return -1450;
    case 1630: return -1630;
    case 5023: return -5023;
    case 6000: return -6000;
    case 6001: return -6001;
    case 6002: return -6002;
    // This value is already negative as a signed 32-bit number, so its bits are kept and not
    // negated.
    case 0x80090352u: return static_cast<int32_t>(0x80090352u);
    // A nonzero default makes an unlisted error still count as a failure.
    default: return -31;
    }
}

namespace {

QvVhdxStatus Stamp(int32_t code, const char* module, unsigned line) {
    // Zeroing first supplies the terminator, since strncpy stops one byte short of the field.
    QvVhdxStatus status{};
    status.code = code;
    status.line = static_cast<uint16_t>(line);
    // The field is NUL-terminated and zero-padded; module names are short.
    std::strncpy(status.file, module, sizeof status.file - 1);
    return status;
}

}  // namespace

QvVhdxStatus MakeFailure(int32_t code, const char* module, unsigned line) {
    return Stamp(code, module, line);
}

QvVhdxStatus MakeSystemFailure(uint32_t windows_error, const char* module, unsigned line) {
    QvVhdxStatus status = Stamp(StatusFromWinError(windows_error), module, line);
    status.system_error = windows_error;
    status.has_system_error = 1;
    return status;
}

QvVhdxStatus MakeLastErrorFailure(uint32_t windows_error, const char* module, unsigned line) {
    constexpr uint32_t kErrorGeneralFailure = 31;
    return MakeSystemFailure(windows_error != 0 ? windows_error : kErrorGeneralFailure, module, line);
}

QvVhdxStatus MakeFailureWithSystemError(int32_t code, uint32_t windows_error, const char* module,
                                        unsigned line) {
    QvVhdxStatus status = Stamp(code, module, line);
    status.system_error = windows_error;
    status.has_system_error = 1;
    return status;
}

}  // namespace qv
