/*
 * Waits on the system timer. SleepMilliseconds makes a message port, a time request on it and an
 * open microsecond timer, takes the wait from SplitMilliseconds and blocks in DoIO. It then frees
 * them in reverse order; a step that fails frees what was made and returns at once.
 */
#include "support/sleep.h"

#include "platform/platform.h"

namespace netrill_test {

void SplitMilliseconds(int32_t ms, uint32_t* seconds, uint32_t* microseconds) {
    // For 1500 ms this gives 1 second and (1500 - 1000) * 1000 = 500000 microseconds.
    const int32_t wholeSeconds = ms / 1000;
    *seconds = static_cast<uint32_t>(wholeSeconds);
    *microseconds = static_cast<uint32_t>((ms - wholeSeconds * 1000) * 1000);
}

void SleepMilliseconds(int32_t ms) {
    // Nothing to wait for; a negative time would turn into a huge unsigned one.
    if (ms <= 0) return;
    platform::MsgPort* port = platform::CreateMsgPort();
    if (port == nullptr) return;
    platform::TimeRequest* request = platform::CreateTimeRequest(port);
    if (request == nullptr) {
        platform::DeleteMsgPort(port);
        return;
    }
    if (platform::OpenTimerDevice(platform::UNIT_MICROHZ, request) != 0) {
        platform::DeleteTimeRequest(request);
        platform::DeleteMsgPort(port);
        return;
    }
    request->command = platform::TR_ADDREQUEST;
    SplitMilliseconds(ms, &request->seconds, &request->microseconds);
    platform::DoIO(request);
    platform::CloseTimerDevice(request);
    platform::DeleteTimeRequest(request);
    platform::DeleteMsgPort(port);
}

}  // namespace netrill_test
