/*
 * Resolves a component name to its factory and passes creation, user and release calls on to the
 * object behind it; "Console" is the one name it knows. A null or other name gives a null result
 * with ERR_NOT_FOUND set.
 */
#include <Darazad/Component/Component.h>

#include "Component/ConsoleFactory.h"

#include <Darazad/Ostra/Error.h>

#include <cstring>

namespace Darazad {
namespace Component {

IComponentFactory* CComponentHelper::getComponentFactory(const char* name) {
    if (name != nullptr && std::strcmp(name, "Console") == 0)
        return &consoleFactory();
    Ostra::setLastError(Ostra::ERR_NOT_FOUND);
    return nullptr;
}

IComponent* CComponentHelper::makeComponentInstance(const char* name, const char* cls, const char* server_info) {
    IComponentFactory* factory = getComponentFactory(name);
    return factory ? factory->makeComponentInstance(cls, server_info) : nullptr;
}

// A null component is ignored here and in release, so the result of a failed creation can be
// passed on.
void CComponentHelper::setAsCurrentUser(IComponent* component, const char* user) {
    if (component != nullptr)
        component->setAsCurrentUser(user);
}

void CComponentHelper::release(IComponent* component) {
    if (component != nullptr)
        component->release();
}

} // namespace Component
} // namespace Darazad
