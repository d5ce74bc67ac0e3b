#pragma once

#include <Darazad/Ostra/OstraExport.h>

namespace Darazad {
namespace Component {

/// Base of every component instance.
class OSTRA_EXPORT IComponent {
public:
    /// Names the user of this instance (shown in the component's messages).
    /// @param user a name.
    virtual void setAsCurrentUser(const char* user) = 0;
    /// Drops the caller's reference to the instance.
    virtual void release() = 0;

protected:
    virtual ~IComponent() = default;
};

/// Makes instances of one component.
class OSTRA_EXPORT IComponentFactory {
public:
    /// An instance of one class of the component.
    /// @param cls the class, "Local" for an in-process one.
    /// @param server_info for remote classes; may be null.
    /// @return the instance, or null with Ostra::getLastError() set when the
    ///         class is unknown.
    virtual IComponent* makeComponentInstance(const char* cls, const char* server_info) = 0;

protected:
    virtual ~IComponentFactory() = default;
};

/// Finding components by name.
class OSTRA_EXPORT CComponentHelper {
public:
    /// @param name the component, e.g. "Console".
    /// @return its factory, or null with Ostra::getLastError() set when there is none.
    static IComponentFactory* getComponentFactory(const char* name);
    /// getComponentFactory(@p name), then its makeComponentInstance().
    /// @param name the component. @param cls the class. @param server_info may be null.
    /// @return the instance, or null.
    static IComponent* makeComponentInstance(const char* name, const char* cls, const char* server_info);
    /// @p component->setAsCurrentUser(@p user), ignoring null.
    /// @param component an instance. @param user a name.
    static void setAsCurrentUser(IComponent* component, const char* user);
    /// @p component->release(), ignoring null. @param component an instance.
    static void release(IComponent* component);
};

} // namespace Component
} // namespace Darazad
