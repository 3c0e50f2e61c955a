// URL preparation on any text: escaping, decoding, splitting the server part,
// masking, request targets, the proxy setting and the resolution of a
// Location against a base. Nothing overruns the sizes the callers give, no
// control byte or space reaches a request target, a resolved Location (http://
// or, for kestrel, https://) has a server part, and every block is given back.
#include <strings.h>

#include <cstring>
#include <string>

#include "base/plugin_state.h"
#include "fuzz_host.h"
#include "http/target.h"
#include "http/url.h"

namespace {

bool StartsWithScheme(const char* text) { return strncasecmp(text, "http://", netrill::SchemePrefixLength) == 0; }

bool FitsRequestLine(const char* text) {
    return !netrill::HasControlByte(text) && std::strchr(text, ' ') == nullptr && std::strchr(text, '#') == nullptr;
}

void CheckEscapeAndDecode(const std::string& url) {
    std::string escaped(3 * url.size() + 1, 'x');
    netrill::EscapeUrl(url.c_str(), escaped.data());
    const size_t escapedLength = std::strlen(escaped.c_str());
    FUZZ_CHECK(escapedLength <= 3 * url.size());
    // Only the server part may keep the brackets of an IPv6 address.
    const size_t serverEnd =
        StartsWithScheme(escaped.c_str())
            ? netrill::SchemePrefixLength + static_cast<size_t>(netrill::ServerPartLength(escaped.c_str()))
            : 0;
    for (size_t i = 0; i < escapedLength; ++i) {
        const auto byte = static_cast<uint8_t>(escaped[i]);
        const bool bracket = (byte == '[' || byte == ']') && i < serverEnd;
        FUZZ_CHECK(byte == '%' || bracket || !netrill::NeedsEscape(byte));
    }
    std::string decoded(url.size() + 1, 'x');
    if (netrill::DecodeUrl(url.c_str(), decoded.data())) FUZZ_CHECK(std::strlen(decoded.c_str()) <= url.size());
}

void CheckSplit(const std::string& url) {
    const long length = netrill::ServerPartLength(url.c_str());
    if (length < 0) return;
    std::string buffer(static_cast<size_t>(length) + 1, 'x');
    netrill::ServerPart part;
    if (netrill::SplitServerPart(url.c_str(), buffer.data(), &part) != netrill::SplitResult::Ok) return;
    FUZZ_CHECK(part.port >= 1);
    FUZZ_CHECK(*part.host != '\0' && !netrill::HasControlByte(part.host) && std::strchr(part.host, ' ') == nullptr);
    if (part.credentials) {
        FUZZ_CHECK(std::strlen(part.user) < netrill::CredentialSize && !netrill::HasControlByte(part.user));
        FUZZ_CHECK(std::strlen(part.password) < netrill::CredentialSize && !netrill::HasControlByte(part.password));
    }
}

void CheckMaskAndTargets(const std::string& url) {
    std::string masked(3 * url.size() + netrill::MaskGrowth + 1, 'x');
    netrill::MaskPassword(url.c_str(), masked.data());
    FUZZ_CHECK(std::strlen(masked.c_str()) <= 3 * url.size() + netrill::MaskGrowth);
    FUZZ_CHECK(!netrill::HasControlByte(masked.c_str()));
    for (netrill::TargetForm form :
         {netrill::TargetForm::Origin, netrill::TargetForm::Absolute, netrill::TargetForm::Proxied}) {
        char* target = netrill::RequestTargetOf(url.c_str(), form);
        if (target != nullptr && !netrill::HasControlByte(url.c_str()) && url.find(' ') == std::string::npos) {
            FUZZ_CHECK(FitsRequestLine(target));
            FUZZ_CHECK(form != netrill::TargetForm::Origin ? StartsWithScheme(target) : target[0] == '/');
        }
        netrill::host::Free(target);
    }
}

void CheckProxy(const std::string& setting) {
    bool otherScheme = false;
    char* url = netrill::ProxyUrl(setting.c_str(), &otherScheme);
    // Memory never runs short here: a refused setting names another scheme.
    FUZZ_CHECK(url != nullptr || otherScheme);
    if (url != nullptr) FUZZ_CHECK(StartsWithScheme(url) && !otherScheme);
    netrill::host::Free(url);
}

// An https:// Location is kestrel's to fetch: escaped as any other, with a
// server part after its prefix.
void CheckSecureLocation(char* resolved) {
    FUZZ_CHECK(resolved != nullptr && strncasecmp(resolved, "https://", netrill::SecurePrefixLength) == 0);
    FUZZ_CHECK(!netrill::HasControlByte(resolved) && std::strchr(resolved, ' ') == nullptr);
    FUZZ_CHECK(netrill::ServerPartLength(resolved, netrill::SecurePrefixLength) > 0);
    netrill::host::Free(resolved);
}

void CheckLocation(const std::string& base, const std::string& location) {
    char* resolved = nullptr;
    const netrill::LocationResult result = netrill::ResolveLocation(base.c_str(), location.c_str(), &resolved);
    if (result == netrill::LocationResult::Secure) return CheckSecureLocation(resolved);
    if (result != netrill::LocationResult::Ok) {
        FUZZ_CHECK(resolved == nullptr);
        return;
    }
    FUZZ_CHECK(resolved != nullptr && StartsWithScheme(resolved));
    FUZZ_CHECK(!netrill::HasControlByte(resolved) && std::strchr(resolved, ' ') == nullptr);
    // Its credentials and port are judged when the next request splits it;
    // here only a server part must be there.
    FUZZ_CHECK(netrill::ServerPartLength(resolved) > 0);
    char* target = netrill::RequestTargetOf(resolved, netrill::TargetForm::Origin);
    FUZZ_CHECK(target != nullptr && FitsRequestLine(target));
    netrill::host::Free(target);
    netrill::host::Free(resolved);
}

}  // namespace

// The input is a URL, a zero byte and a Location; the base of the Location is
// the URL when it is absolute, else a fixed one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartPlugin();
    const size_t blocksBefore = fuzz::LiveHostBlocks();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\0');
    const std::string url = input.substr(0, cut);
    const std::string location = cut == std::string::npos ? "" : input.substr(cut + 1).c_str();
    CheckEscapeAndDecode(url);
    CheckSplit(url);
    CheckMaskAndTargets(url);
    CheckProxy(url);
    const bool absolute = StartsWithScheme(url.c_str()) && !netrill::HasControlByte(url.c_str());
    CheckLocation(absolute ? url : "http://example.test:8080/a/b/c?q=1", location);
    FUZZ_CHECK(fuzz::LiveHostBlocks() == blocksBefore);
    return 0;
}
