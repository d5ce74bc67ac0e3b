#include "Core/ReactorHooks.h"

namespace Darazad {
namespace Quorix {

ReactorHooks& ReactorHooks::Get() {
    static ReactorHooks* hooks = new ReactorHooks; // installed from other statics' initialisers
    return *hooks;
}

} // namespace Quorix
} // namespace Darazad
