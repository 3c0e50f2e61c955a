// What netrill-get takes from its surroundings: proxies from the environment,
// credentials given apart from the URL, and a password asked on the terminal.
#pragma once

#include <optional>
#include <string>

namespace netrill_get {

// The proxies the environment names, "" when nothing is set: http_proxy for
// http:// requests (never HTTP_PROXY, which a CGI program gets from a
// request's "Proxy:" header), https_proxy (or HTTPS_PROXY) for https:// and
// ftp:// ones.
std::string EnvironmentHttpProxy();
std::string EnvironmentHttpsProxy();

// The hosts the environment reaches without the proxy: no_proxy (or
// NO_PROXY), as written; "" when neither is set. The plugin's "noproxy"
// setting takes the list as it is and decides for every request.
std::string EnvironmentNoProxy();

// `url` with "user:password@" in its server part, both percent-encoded; a
// user part the URL had is replaced.
std::string WithCredentials(const std::string& url, const std::string& user, const std::string& password);

// Asks for the password of `user` on the terminal without echo; nothing when
// there is no terminal or the answer cannot be read.
std::optional<std::string> AskPassword(const std::string& user);
// Puts the terminal back as it was before a prompt that is still asking (the
// program is being stopped); nothing when no prompt is asking.
void RestoreTerminalAfterPrompt();

}  // namespace netrill_get
