#include "awg/conn/windows/bind_factory.h"

#include "awg/conn/windows/bind_rio.h"
#include "awg/conn/windows/bind.h"

namespace orlinq::awg {

std::unique_ptr<FallbackBind> makeWindowsBind() {
  return std::make_unique<FallbackBind>(std::make_unique<RioBind>(), std::make_unique<WindowsBind>());
}

}  // namespace orlinq::awg
