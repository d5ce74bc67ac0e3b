#pragma once

#include <Darazad/Ostra/OstraExport.h>

namespace Darazad {
namespace Component {

// Base of every component instance.
class OSTRA_EXPORT IComponent {
public:
    // Names the user of this instance (shown in the component's messages).
    virtual void setAsCurrentUser(const char* user) = 0;
    // Drops the caller's reference to the instance.
    virtual void release() = 0;

protected:
    virtual ~IComponent() = default;
};

class OSTRA_EXPORT IComponentFactory {
public:
    // An instance of class `cls` ("Local" for an in-process one); nullptr with
    // Ostra::getLastError() set when the class is unknown. `server_info` is
    // for remote classes and may be null.
    virtual IComponent* makeComponentInstance(const char* cls, const char* server_info) = 0;

protected:
    virtual ~IComponentFactory() = default;
};

class OSTRA_EXPORT CComponentHelper {
public:
    // The factory of the named component ("Console"); nullptr with
    // Ostra::getLastError() set when there is none.
    static IComponentFactory* getComponentFactory(const char* name);
    static IComponent* makeComponentInstance(const char* name, const char* cls, const char* server_info);
    static void setAsCurrentUser(IComponent* component, const char* user);
    static void release(IComponent* component);
};

} // namespace Component
} // namespace Darazad
