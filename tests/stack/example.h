// The stack file as a team first writes it (docs/stacks.md): a key, a firewall, a volume and an
// instance with its address. It names ./key.pub, which each test writes beside it.
#pragma once

namespace stack_test {

inline constexpr const char* kExample = R"(name: web
ssh_keys:
  - name: deploy
    public_key_file: ./key.pub
firewalls:
  - name: web
    rules:
      - {direction: in, protocol: tcp, port: "443", remote: 0.0.0.0/0, action: accept}
volumes:
  - name: data-1
    size: 10
instances:
  - name: web-1
    type: c1.small
    image: alpine-3.20
    region: local
    ssh_keys: [deploy]
    firewalls: [web]
    volumes: [data-1]
    floating_ip: true
)";

}  // namespace stack_test
