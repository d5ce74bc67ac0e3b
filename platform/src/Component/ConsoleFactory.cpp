#include "Component/ConsoleFactory.h"

#include "Component/LocalConsole.h"

#include <Darazad/Ostra/Error.h>

#include <cstring>

namespace Darazad {
namespace Component {

namespace {

// Only the in-process class exists; there is no remote console.
class CConsoleFactory : public IComponentFactory {
public:
    IComponent* makeComponentInstance(const char* cls, const char* /*server_info*/) override {
        if (cls != nullptr && std::strcmp(cls, "Local") == 0)
            return CLocalConsole::instance().acquire();
        Ostra::setLastError(Ostra::ERR_NOT_FOUND);
        return nullptr;
    }
};

} // namespace

IComponentFactory& consoleFactory() {
    static auto* factory = new CConsoleFactory;
    return *factory;
}

} // namespace Component
} // namespace Darazad
