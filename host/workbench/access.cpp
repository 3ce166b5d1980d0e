// The workbench's access rules: the token, its comparison, and the names a request may give the server.
// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <bcrypt.h>

#include "access.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace gauge_host::workbench {

namespace {

// Two hex digits a byte make a token of 32 characters, above the TOKEN_MIN_LENGTH asked of one
// that is set by hand.
constexpr std::size_t TOKEN_BYTES = 16;

// These characters stand for themselves in a query and in a cookie, which matters because query()
// and cookie() insert the token without escaping it.
bool url_safe(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

std::string lower(std::string_view text)
{
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can be.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string with_port(const std::string& name, int port)
{
    // A colon in the name can only mean IPv6 here, and the brackets keep its colons apart from the
    // port's: "::1" with 8080 gives "[::1]:8080".
    const bool v6 = name.find(':') != std::string::npos;
    return (v6 ? "[" + name + "]" : name) + ":" + std::to_string(port);
}

bool every_interface(const std::string& address)
{
    return address == "0.0.0.0" || address == "::";
}

// The addresses of this machine's network interfaces, as text, IPv4 first.
std::vector<std::string> interface_addresses()
{
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // The call writes the size it needs into size when the buffer is too small, so the next
    // attempt resizes to that. The interfaces may change between two calls, hence more than one
    // retry, but the attempts are bounded.
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                      nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    std::vector<std::string> v4;
    std::vector<std::string> v6;
    // A failure gives an empty list instead of an error; listening() then still has the loopback
    // names and the computer's name.
    if (result != NO_ERROR)
        return v4;
    // The adapter list and the addresses it points to lie inside buffer, which must stay alive and
    // unresized during this walk.
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
            char text[INET6_ADDRSTRLEN] = {};
            const sockaddr* at = unicast->Address.lpSockaddr;
            if (at->sa_family == AF_INET) {
                inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(at)->sin_addr, text, sizeof text);
                v4.push_back(text);
            } else if (at->sa_family == AF_INET6) {
                inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(at)->sin6_addr, text, sizeof text);
                if (std::string_view(text).find('%') == std::string_view::npos)
                    v6.push_back(text);
            }
        }
    }
    v4.insert(v4.end(), v6.begin(), v6.end());
    return v4;
}

std::string computer_name()
{
    char name[256] = {};
    // Lowered because allowed_host() lowers only what the request says and expects hosts_ to be
    // lower case already. A failure, such as Winsock not being started yet, gives an empty name,
    // which listening() leaves out.
    return gethostname(name, sizeof name) == 0 ? lower(name) : std::string();
}

// Returns -1 for no digit, since 0 is a digit's value.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string unescaped(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Decodes only a percent sign followed by two hex digits: "%41" gives 4 * 16 + 1 = 65, an
        // "A". A cut or malformed one, such as "%4" at the end, is kept as written.
        if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

}  // namespace

bool is_address(const std::string& text)
{
    in_addr v4;
    in6_addr v6;
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

std::string random_token()
{
    unsigned char bytes[TOKEN_BYTES];
    // The null algorithm handle is valid only together with the flag for the system's preferred
    // generator. Failure throws, so the uninitialised bytes never become a token.
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        throw std::runtime_error("the system's random number generator gave no access token");
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char b : bytes) {
        // High half first, always two digits, so a byte of 5 gives "05" and the token's length
        // never varies.
        token += DIGITS[b >> 4];
        token += DIGITS[b & 15];
    }
    return token;
}

std::optional<std::string> token_setting()
{
    const char* set = std::getenv(TOKEN_SETTING);
    // A setting that is present but empty counts as unset.
    if (set == nullptr || *set == '\0')
        return std::nullopt;
    const std::string token = set;
    // A character such as "&" or ";" would end the token early in the query or the cookie it is
    // pasted into, so it is refused here and not escaped later.
    if (token.size() < TOKEN_MIN_LENGTH || !std::all_of(token.begin(), token.end(), url_safe))
        throw std::invalid_argument(std::string(TOKEN_SETTING) + " must be at least " + std::to_string(TOKEN_MIN_LENGTH) +
                                    " characters of letters, digits and - _ . ~");
    return token;
}

bool same_token(std::string_view expected, std::string_view given)
{
    // Every byte of the expected token is compared, whatever the given one holds; only the length shows.
    unsigned difference = expected.size() == given.size() ? 0u : 1u;
    // The loop's length depends on the expected token alone; past the end of a shorter given one
    // it compares with 0. Differences are gathered with OR and there is no early exit. Unequal
    // lengths have already set difference, so a matching prefix is not enough.
    for (std::size_t i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(i < given.size() ? given[i] : 0);
    // An empty expected token equals nothing, not even another empty one.
    return difference == 0 && !expected.empty();
}

std::optional<std::string> query_field(std::string_view target, std::string_view name)
{
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = target.substr(question + 1);
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view field = rest.substr(0, amp);
        const std::size_t equals = field.find('=');
        // The first field of that name wins. One without "=" is found with an empty value, which
        // differs from nullopt for a missing field. The name is compared as it stands in the
        // target; only the value is unescaped.
        if (field.substr(0, equals) == name)
            return unescaped(equals == std::string_view::npos ? std::string_view() : field.substr(equals + 1));
        if (amp == std::string_view::npos)
            break;
        rest = rest.substr(amp + 1);
    }
    return std::nullopt;
}

std::optional<std::string> cookie_field(std::string_view cookies, std::string_view name)
{
    while (!cookies.empty()) {
        const std::size_t semicolon = cookies.find(';');
        std::string_view field = cookies.substr(0, semicolon);
        // Cookies are separated by "; ", so each one after the first starts with a space that
        // would spoil the comparison of its name.
        while (!field.empty() && field.front() == ' ')
            field.remove_prefix(1);
        const std::size_t equals = field.find('=');
        // Unlike in a query, a field without "=" is passed over, and the value is returned as it
        // stands, with no unescaping.
        if (equals != std::string_view::npos && field.substr(0, equals) == name)
            return std::string(field.substr(equals + 1));
        if (semicolon == std::string_view::npos)
            break;
        cookies = cookies.substr(semicolon + 1);
    }
    return std::nullopt;
}

access_rules access_rules::local(int port)
{
    // token_ stays empty, which is what makes needs_token() false and carries_token() accept every
    // request.
    access_rules rules;
    rules.hosts_ = {with_port("127.0.0.1", port), with_port("localhost", port)};
    rules.shown_host_ = rules.hosts_.front();
    return rules;
}

access_rules access_rules::listening(const std::string& address, int port, std::string token)
{
    access_rules rules;
    rules.token_ = std::move(token);
    // Browsers do not keep cookies apart by port, so the port goes into the name; otherwise two
    // servers on one machine would overwrite each other's token.
    rules.cookie_name_ = "gauge_host_" + std::to_string(port);
    if (every_interface(address)) {
        const std::string name = computer_name();
        std::vector<std::string> names = interface_addresses();
        // Looks for an address another device can open: the first IPv4 one that is not loopback.
        const auto outward = std::find_if(names.begin(), names.end(), [](const std::string& a) {
            return a.find(':') == std::string::npos && a.rfind("127.", 0) != 0;
        });
        // Falls back to the computer's name, then to 127.0.0.1. This must come before the
        // push_back calls below, which may reallocate names and invalidate outward.
        rules.shown_host_ = with_port(outward != names.end() ? *outward : name.empty() ? "127.0.0.1" : name, port);
        names.push_back("127.0.0.1");
        names.push_back("localhost");
        if (!name.empty()) {
            names.push_back(name);
            names.push_back(name + ".local");
        }
        for (const std::string& n : names)
            if (std::find(rules.hosts_.begin(), rules.hosts_.end(), with_port(n, port)) == rules.hosts_.end())
                rules.hosts_.push_back(with_port(n, port));
    } else {
        // Listening on one address accepts only that address as Host; localhost or the computer's
        // name is refused unless it is the address given.
        rules.hosts_ = {with_port(address, port)};
        rules.shown_host_ = rules.hosts_.front();
    }
    return rules;
}

bool access_rules::allowed_host(std::string_view host) const
{
    // Host names ignore case, so the request's is lowered, but the rest must match whole:
    // "LOCALHOST:8080" passes on port 8080, while "localhost" without its port does not.
    const std::string asked = lower(host);
    return std::find(hosts_.begin(), hosts_.end(), asked) != hosts_.end();
}

bool access_rules::allowed_origin(std::string_view origin) const
{
    if (origin.empty())
        return true;
    const std::string asked = lower(origin);
    // The whole origin must be equal, scheme and port included, so an https origin is refused.
    return std::any_of(hosts_.begin(), hosts_.end(), [&](const std::string& h) { return asked == "http://" + h; });
}

bool access_rules::carries_token(std::string_view target, std::string_view cookies) const
{
    if (token_.empty())
        return true;
    const auto in_query = query_field(target, "token");
    const auto in_cookie = cookie_field(cookies, cookie_name_);
    // Either place is enough: an old token in the query does not shut out a page whose cookie is
    // right.
    return (in_query && same_token(token_, *in_query)) || (in_cookie && same_token(token_, *in_cookie));
}

std::string access_rules::cookie() const
{
    // With no expiry the browser drops the cookie at the end of its session. Path=/ sends it with
    // every path, HttpOnly hides it from page scripts, and SameSite=Strict withholds it from
    // requests that other sites start.
    return cookie_name_ + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict";
}

std::string access_rules::query() const
{
    return token_.empty() ? std::string() : "?token=" + token_;
}

}  // namespace gauge_host::workbench
