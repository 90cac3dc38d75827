// A running engine: its components, started in order and closed in reverse.
#pragma once

#include <memory>
#include <vector>

#include "common/error.h"
#include "proxy/component.h"
#include "proxy/host.h"
#include "proxy/plan.h"

namespace orlinq::proxy {

class Instance {
 public:
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Starts the components in order: the outbound interface, then the TUN
  // inbound with the data path, which draws the host's traffic in only once
  // the rest can take it. On the first failure it returns at once; the
  // components started so far keep running until close().
  Status start();

  // Stops every component and undoes every host change, whether start()
  // ran fully, partly or not at all. The TUN inbound closes the outbound
  // interface itself, right after its data path, so that changes are no
  // longer followed before its own host changes are undone. The first failure is returned after
  // every step has run. Later calls do nothing.
  Status close();

 private:
  friend Result<std::unique_ptr<Instance>> create(const Plan& plan, std::shared_ptr<Host> host);
  Instance(const Plan& plan, std::shared_ptr<Host> host);

  enum class State { Created, Started, Closed };

  std::shared_ptr<Host> host_;
  std::vector<std::unique_ptr<Component>> components_;
  size_t reached_ = 0;  // components whose start() was called
  State state_ = State::Created;
};

// Makes an instance of a built plan on `host`. Changes nothing on the host.
Result<std::unique_ptr<Instance>> create(const Plan& plan, std::shared_ptr<Host> host);

}  // namespace orlinq::proxy
