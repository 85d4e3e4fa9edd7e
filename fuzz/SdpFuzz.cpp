// libFuzzer target: any bytes as an SDP body. Nothing may crash, leak or trip a sanitizer;
// a body we read must print as text that reads back to the same print.

#include "sipstack/SdpContents.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace sipstack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::unique_ptr<SdpContents> sdp = SdpContents::parse(text);
    if (!sdp) {
        return 0;
    }
    (void)sdp->connectionAddress();
    for (const SdpMedium& medium : sdp->media()) {
        (void)medium.connectionAddress();
        (void)medium.attributes().values("candidate");
    }
    const std::string printed = sdp->encode();
    const std::unique_ptr<SdpContents> again = SdpContents::parse(printed);
    if (!again || again->encode() != printed) {
        std::abort();
    }
    SdpContents copy = *sdp;
    copy.media().clear();
    if (sdp->encode() != printed) {
        std::abort();
    }
    return 0;
}
