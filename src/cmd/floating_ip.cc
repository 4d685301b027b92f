// The floating-ip group: addresses allocated to the app and moved between instances.

#include <algorithm>

#include "cmd/kit/verbs.h"
#include "orbelin/v1/network.grpc.pb.h"
#include "text/quote.h"

namespace cmd {

using namespace orbelin::v1;
using Network = NetworkService::Stub;

// The verbs are plain pairs of a stub method and a request builder. Two of them need more than
// that: allocate has flags of its own, and release looks the address up before it asks.
std::unique_ptr<Command> floatingIPCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;

  // Captured by value in the list printer, which runs after this function has returned.
  const auto line = [](const FloatingIp& ip, const Rows& rows) {
    return rows.kvLine(ip.id(), wire::FloatingIpColumns(), ip);
  };
  auto list = newCmd("list", "List floating IPs");
  list->example = R"(  orbelin floating-ip list)";
  const ColumnFlags columns = addColumnFlags(*list);
  onCall(app, *list, &Network::ListFloatingIps, noFields<ListFloatingIpsRequest>,
         [&app, line, columns](const ListFloatingIpsResponse& r, const Rows& rows) {
           printListed(app, rows, columns, r.ips(), wire::FloatingIpColumns(), line);
         });
  cmds.push_back(std::move(list));

  auto get = newCmd("get <id>", "Show a floating IP", ExactArgs(1));
  get->example = R"(  orbelin floating-ip get fip-1)";
  onCall(app, *get, &Network::GetFloatingIp, idFromArg<GetFloatingIpRequest>,
         [&app](const FloatingIp& ip, const Rows& rows) {
           // Spells its fields out instead of using the columns of list, so it can show the
           // reverse DNS name under a key of its own, and a change to the shared columns does not
           // alter this output.
           app.out << rows.kvLine(ip.id(), {{"name", ip.name()},
                                            {"addr", ip.address()},
                                            {"type", ip.type()},
                                            {"region", ip.region()},
                                            {"attached", ip.attached_to()},
                                            {"rdns", ip.reverse_dns()}});
         });
  cmds.push_back(std::move(get));

  auto rdns = newCmd("rdns <id> <name>", "Set the reverse DNS name of a floating IP", ExactArgs(2));
  rdns->example = R"(  orbelin floating-ip rdns fip-1 www.example.com)";
  // ExactArgs(2) above guarantees that both a[0] and a[1] exist when the request is built.
  onOperation(
      app, *rdns, &Network::UpdateReverseDns, Report::Short,
      [](const Args& a) {
        UpdateReverseDnsRequest r;
        r.set_id(a[0]);
        r.set_reverse_dns(a[1]);
        return r;
      },
      kWaitForCompletion);
  cmds.push_back(std::move(rdns));

  auto allocate = newCmd("allocate", "Allocate a floating IP");
  allocate->example = R"(  orbelin floating-ip allocate --wait)";
  {
    auto* name = allocate->Flags().String("name", "", "name");
    // A plain String flag, not a Choice: the two words in the help text are not enforced here, and
    // whatever was typed goes into the request.
    auto* type = allocate->Flags().String("type", "ipv4", "ipv4|ipv6");
    // The only verb of this group that reports WithResource, because it creates the address; the
    // others act on an id the user has just typed.
    onOperation(
        app, *allocate, &Network::AllocateFloatingIp, Report::WithResource,
        [=](const Args&) {
          AllocateFloatingIpRequest r;
          r.set_name(*name);
          r.set_type(*type);
          return r;
        },
        kWaitForCompletion);
  }
  cmds.push_back(std::move(allocate));

  auto associate = newCmd("associate <id>", "Associate a floating IP to an instance", ExactArgs(1));
  associate->example = R"(  orbelin floating-ip associate fip-1 --instance i-1 --wait)";
  // Needs an instance as well as the address, so idAndInstance gets the command; disassociate
  // below works from the id alone.
  onOperation(app, *associate, &Network::AssociateFloatingIp, Report::Short,
              idAndInstance<AssociateFloatingIpRequest>(*associate), kWaitForCompletion);
  cmds.push_back(std::move(associate));

  auto disassociate = newCmd("disassociate <id>", "Disassociate a floating IP", ExactArgs(1));
  disassociate->example = R"(  orbelin floating-ip disassociate fip-1 --wait)";
  onOperation(app, *disassociate, &Network::DisassociateFloatingIp, Report::Short,
              idFromArg<DisassociateFloatingIpRequest>, kWaitForCompletion);
  cmds.push_back(std::move(disassociate));

  auto release = newCmd("release <id>", "Release a floating IP", ExactArgs(1));
  release->example = R"(  orbelin floating-ip release fip-1 --yes)";
  onOperation(app, *release, &Network::ReleaseFloatingIp, Report::Short,
              idFromArg<ReleaseFloatingIpRequest>, kWaitHelp);
  // Has its own lookup in place of nameOf, because the question also has to say what else the
  // release affects.
  askFirst(app, *release, "Release floating IP", [](const ClientCall& c, const std::string& id) {
    GetFloatingIpRequest get;
    get.set_id(id);
    const FloatingIp ip = c.call(&Network::GetFloatingIp, get);
    // An address need not have a name, so the question falls back on the address itself. For an
    // unnamed one attached to i-3, it shows the address and adds "it is taken from instance i-3".
    About about{ip.name().empty() ? ip.address() : ip.name(), {}};
    // Without an instance the list of consequences stays empty.
    if (!ip.attached_to().empty()) {
      about.consequences.push_back(fmt::format("it is taken from instance {}", ip.attached_to()));
    }
    return about;
  });
  cmds.push_back(std::move(release));

  // Both "floating-ips" and the short "fip" lead to this group.
  return newGroup("floating-ip", "Manage floating / elastic IPs", {"floating-ips", "fip"},
                  std::move(cmds));
}

}  // namespace cmd
