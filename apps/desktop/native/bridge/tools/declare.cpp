// Writes the command table's declaration as JSON, for the page's tests: which
// commands there are and which arguments each takes. Run by the build.
//
//   ovra-bridge-declare OUTPUT
//
// {"commands":[{"arguments":[{"default":...,"guards":false,"kind":"text","name":"...",
// "required":true},...],"name":"...","session":true},...]} with the commands
// in table order and each command's arguments in the order it reads them.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "command.h"
#include "ovra/json/value.h"

namespace {

using ovra_bridge::Json;

Json argument_json(const ovra_bridge::Arg& a) {
  Json fallback;
  if (!a.required) {
    auto parsed = ovra_json::parse(a.fallback);
    if (parsed) fallback = Json::from_tree(*parsed);
  }
  return Json::object({{"default", std::move(fallback)},
                       {"guards", a.guards},
                       {"kind", ovra_bridge::kind_name(a.kind)},
                       {"name", a.name},
                       {"required", a.required}});
}

Json declaration_json() {
  Json::Array commands;
  for (const ovra_bridge::Command& c : ovra_bridge::commands()) {
    Json::Array args;
    for (const ovra_bridge::Arg& a : c.args) args.push_back(argument_json(a));
    commands.push_back(Json::object({{"arguments", std::move(args)},
                                     {"name", c.name},
                                     {"session", c.session != nullptr}}));
  }
  return Json::object({{"commands", std::move(commands)}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: ovra-bridge-declare OUTPUT\n", stderr);
    return 2;
  }
  const std::filesystem::path out(argv[1]);
  const std::filesystem::path tmp = out.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << declaration_json().dump() << '\n';
    if (!f.flush()) {
      std::fputs("ovra-bridge-declare: cannot write the output\n", stderr);
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, out, ec);
  if (ec) {
    std::fputs("ovra-bridge-declare: cannot write the output\n", stderr);
    return 1;
  }
  return 0;
}
