// A part of a running instance, started in order and closed in reverse.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace orlinq::proxy {

class Component {
 public:
  virtual ~Component() = default;
  virtual const char* name() const = 0;
  // On failure the component may have done part of its work; close() undoes
  // that part too.
  virtual Status start() = 0;
  // Stops the component and undoes everything start() did, however far it
  // got. The first failure is returned; every later step still runs. A
  // second call does nothing.
  virtual Status close() = 0;
};

// The undo of each host change, recorded when the change is made and run
// newest first.
class UndoStack {
 public:
  void push(std::string what, std::function<Status()> undo) {
    steps_.push_back({std::move(what), std::move(undo)});
  }

  // Runs and forgets every step; the first failure, wrapped with its step.
  Status run() {
    Status first;
    while (!steps_.empty()) {
      Step step = std::move(steps_.back());
      steps_.pop_back();
      if (auto st = step.undo(); !st && first) first = st.error().wrap(step.what);
    }
    return first;
  }

  // Takes over every step of `other`, to be run before this stack's own.
  void adopt(UndoStack&& other) {
    for (Step& s : other.steps_) steps_.push_back(std::move(s));
    other.steps_.clear();
  }

  ~UndoStack() { (void)run(); }

 private:
  struct Step {
    std::string what;
    std::function<Status()> undo;
  };
  std::vector<Step> steps_;
};

}  // namespace orlinq::proxy
