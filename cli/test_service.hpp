// Only in pelmar-cli-test, the test build of pelmar-cli: the service addresses come from the
// command line and must be on this machine, and a link to open is printed on standard output
// ("open-url <address>") for the test to follow instead of going to a browser. The release
// pelmar-cli has none of this.
#pragma once

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "cli/cli_desktop.hpp"
#include "core/base/result.hpp"
#include "core/service/service.hpp"

namespace pelmar {

struct TestServiceArgs {
  std::optional<std::string> login_site;  // --login-site URL
  std::optional<std::string> data_api;    // --data-api URL
  std::optional<std::string> web_base;    // --web-base URL

  // Takes argv[i] (and its value) when it is one of the options above: true when taken.
  Result<bool> take(int argc, char** argv, int& i) {
    const std::string a = argv[i];
    std::optional<std::string>* slot = a == "--login-site" ? &login_site
                                       : a == "--data-api" ? &data_api
                                       : a == "--web-base" ? &web_base
                                                           : nullptr;
    if (!slot) return false;
    if (i + 1 >= argc) return fail(a + " needs an address");
    std::string v = argv[++i];
    if (!is_loopback(v)) return fail(a + " must be an http:// address on 127.0.0.1 or localhost");
    while (!v.empty() && v.back() == '/') v.pop_back();
    *slot = std::move(v);
    return true;
  }

  void apply(ServiceConfig& service) const {
    if (login_site) service.loginSite = *login_site;
    if (data_api) service.dataApi = *data_api;
    if (web_base) service.webBase = *web_base;
  }

  static bool is_loopback(const std::string& url) {
    for (const char* host : {"http://127.0.0.1:", "http://localhost:"}) {
      const std::string h = host;
      if (url.rfind(h, 0) == 0 && url.size() > h.size()) return true;
    }
    return false;
  }
};

// CliDesktop, but a link to open goes to standard output for the test to follow.
class TestCliDesktop final : public CliDesktop {
 public:
  Status open_url(const std::string& url) override {
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::printf("open-url %s\n", url.c_str());
    std::fflush(stdout);
    return {};
  }
};

}  // namespace pelmar
