#pragma once

#include <Darazad/Component/Component.h>

namespace Darazad {
namespace Component {

// The factory of the "Console" component.
IComponentFactory& consoleFactory();

} // namespace Component
} // namespace Darazad
