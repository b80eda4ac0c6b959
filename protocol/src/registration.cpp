/*
 * Keeps the schema names as plain text and looks each one up in a descriptor pool, collecting
 * those that fail. The lookups run from files to messages to enums, and a message must also yield
 * a prototype from the factory, because a type can be described without being creatable. The
 * overloads without a pool and factory supply protobuf's generated ones, and the check turns a
 * non-empty result into a single exception. Nothing here refers to a generated message class, so
 * this code does not by itself make the linker keep any schema's generated code.
 */
#include "vyro/protocol/registration.hpp"

#include <iterator>
#include <stdexcept>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace vyro::protocol {

namespace gp = google::protobuf;

// The list is built on the first call, and the language guards that step when several threads
// arrive together. The returned reference stays usable until static objects are destroyed at exit.
const std::vector<std::string>& schema_file_names()
{
    // A new schema file goes after the files it imports, and its messages and enums need their own
    // entries in the other two tables; a type left out of them is simply not looked for.
    static const std::vector<std::string> names{
        "vyro/protocol/message.proto",         "vyro/protocol/api.proto",      "vyro/protocol/settings.proto",
        "vyro/protocol/crash_reporting.proto", "vyro/protocol/util.proto",     "vyro/protocol/updates.proto",
        "vyro/protocol/installer.proto",       "vyro/protocol/manifest.proto", "vyro/protocol/applications.proto",
        "vyro/protocol/integrations.proto",
    };
    return names;
}

namespace {

// Every message type of every schema, by full name.
const char* const message_names[] = {
    "vyro.protocol.Result",
    "vyro.protocol.Message",
    "vyro.protocol.Routes",
    "vyro.protocol.Routes.Route",
    "vyro.protocol.RegistrationTokens",

    "vyro.protocol.api.remote_router_connection",
    "vyro.protocol.api.remote_router_connections",

    "vyro.protocol.settings.KeyValue",
    "vyro.protocol.settings.Event",
    "vyro.protocol.settings.Error",

    "vyro.protocol.crash_reporting.Status",
    "vyro.protocol.crash_reporting.ManualEvent",
    "vyro.protocol.crash_reporting.UserInfo",

    "vyro.protocol.util.File",
    "vyro.protocol.util.Enable",
    "vyro.protocol.util.BoolValue",
    "vyro.protocol.util.Time",
    "vyro.protocol.util.Number",
    "vyro.protocol.util.Int",
    "vyro.protocol.util.RangeInt",
    "vyro.protocol.util.RangeFloat",
    "vyro.protocol.util.StringList",
    "vyro.protocol.util.Color",
    "vyro.protocol.util.Color.RGBA",
    "vyro.protocol.util.Color.HSV",
    "vyro.protocol.util.Easing",

    "vyro.protocol.updates.Status",
    "vyro.protocol.updates.Status.Progress",
    "vyro.protocol.updates.Channel",
    "vyro.protocol.updates.PeriodicCheck",
    "vyro.protocol.updates.Depot",
    "vyro.protocol.updates.Depot.DownloadContext",
    "vyro.protocol.updates.Depot.Info",
    "vyro.protocol.updates.Depot.Reinstall",
    "vyro.protocol.updates.Depot.Reinstall.CustomTagsEntry",
    "vyro.protocol.updates.ContentRequest",
    "vyro.protocol.updates.DepotList",
    "vyro.protocol.updates.Depository",
    "vyro.protocol.updates.PackageNameList",

    "vyro.protocol.installer.Product",
    "vyro.protocol.installer.Shortcut",
    "vyro.protocol.installer.CommandLine",
    "vyro.protocol.installer.DriverPackage",
    "vyro.protocol.installer.DriverPackage.Driver",
    "vyro.protocol.installer.ProcessControl",
    "vyro.protocol.installer.Installer",
    "vyro.protocol.installer.Installer.Launchable",
    "vyro.protocol.installer.Installer.File",
    "vyro.protocol.installer.Installer.Detection",
    "vyro.protocol.installer.Installer.Detection.WinRegistry",
    "vyro.protocol.installer.Installer.Detection.OSXBundle",
    "vyro.protocol.installer.Installer.Detection.SteamGame",
    "vyro.protocol.installer.DriverStore",
    "vyro.protocol.installer.Installation",
    "vyro.protocol.installer.Installation.File",
    "vyro.protocol.installer.Installation.Files",
    "vyro.protocol.installer.Installation.Folder",
    "vyro.protocol.installer.Installation.Folders",
    "vyro.protocol.installer.Installation.Service",
    "vyro.protocol.installer.Installation.Services",
    "vyro.protocol.installer.Installation.Autostartable",

    "vyro.protocol.manifest.Resource",
    "vyro.protocol.manifest.DeviceResource",
    "vyro.protocol.manifest.ReleaseNotes",
    "vyro.protocol.manifest.Manifest",

    "vyro.protocol.applications.Command",
    "vyro.protocol.applications.Application",
    "vyro.protocol.applications.Application.Game",
    "vyro.protocol.applications.Application.Game.Steam",
    "vyro.protocol.applications.Application.Game.Blizzard",
    "vyro.protocol.applications.Application.Game.Origin",
    "vyro.protocol.applications.Application.Game.Uplay",
    "vyro.protocol.applications.Application.Game.Epic",
    "vyro.protocol.applications.Application.Game.Other",
    "vyro.protocol.applications.Event",
    "vyro.protocol.applications.Applications",
    "vyro.protocol.applications.ApplicationId",
    "vyro.protocol.applications.ApplicationInfo",
    "vyro.protocol.applications.ApplicationInfos",

    "vyro.protocol.integrations.IntegrationManagerSettings",
    "vyro.protocol.integrations.Integration",
    "vyro.protocol.integrations.Integration.ApplicationPreferences",
    "vyro.protocol.integrations.Integration.ConfigOption",
    "vyro.protocol.integrations.Integration.ConfigOption.GroupValue",
    "vyro.protocol.integrations.Integration.ConfigOption.BoolValue",
    "vyro.protocol.integrations.Integration.ConfigOption.IntValue",
    "vyro.protocol.integrations.Integration.ConfigOption.FloatValue",
    "vyro.protocol.integrations.Integration.ConfigOption.StringValue",
    "vyro.protocol.integrations.Integration.ConfigOption.ColorValue",
    "vyro.protocol.integrations.Integration.ConfigOption.KeyInputValue",
    "vyro.protocol.integrations.Integration.Action",
    "vyro.protocol.integrations.Integration.Action.Parameter",
    "vyro.protocol.integrations.Integration.Action.Parameter.ListEntry",
    "vyro.protocol.integrations.Integration.Action.Parameter.Number",
    "vyro.protocol.integrations.Integration.Action.Parameter.Text",
    "vyro.protocol.integrations.Integration.Action.Invoke",
    "vyro.protocol.integrations.Integration.Action.Invoke.ParametersEntry",
    "vyro.protocol.integrations.Integration.Action.Register",
    "vyro.protocol.integrations.Integration.LED_SDK_Entry",
    "vyro.protocol.integrations.Integration.LCD_SDK_Entry",
    "vyro.protocol.integrations.Integration.VELK_SDK_Entry",
    "vyro.protocol.integrations.Integration.Action_SDK_Entry",
    "vyro.protocol.integrations.Integration.Wheel_SDK_Entry",
    "vyro.protocol.integrations.Integration.Dunmoro_Wheel_SDK_Entry",
    "vyro.protocol.integrations.Integration.IndividualApplicationPreferencesEntry",
    "vyro.protocol.integrations.InstanceInfo",
    "vyro.protocol.integrations.AllInstanceInfos",
    "vyro.protocol.integrations.IntegrationInstances",
    "vyro.protocol.integrations.ActiveIntegrations",
    "vyro.protocol.integrations.ActiveIntegrations.IntegrationsEntry",
    "vyro.protocol.integrations.Integrations",
    "vyro.protocol.integrations.IntegrationID",
    "vyro.protocol.integrations.IntegrationIDs",
    "vyro.protocol.integrations.EnabledStatus",
    "vyro.protocol.integrations.LaunchStatus",
    "vyro.protocol.integrations.IntegrationStates",
    "vyro.protocol.integrations.IntegrationStates.IntegrationState",
    "vyro.protocol.integrations.IntegrationStates.IntegrationsEntry",
    "vyro.protocol.integrations.SpecificConfigOption",
    "vyro.protocol.integrations.CommunityIntegration",
    "vyro.protocol.integrations.Install",
    "vyro.protocol.integrations.Install.CustomTagsEntry",
    "vyro.protocol.integrations.SDKIntegration",
    "vyro.protocol.integrations.SDKConfigOption",
    "vyro.protocol.integrations.OBS",
    "vyro.protocol.integrations.OBS.StatusUpdate",
    "vyro.protocol.integrations.LegacyWheel",
    "vyro.protocol.integrations.LegacyWheel.OperatingRange",
    "vyro.protocol.integrations.LegacyWheel.LEDS",
};

}  // namespace

// Copies the constant array above into strings once. The array holds only pointers to literals, so
// it is ready before any code runs and the first call may come from anywhere.
const std::vector<std::string>& schema_message_names()
{
    // The length comes from the array itself, so adding a name needs no count to be changed. A
    // name added twice would be looked up twice and, if absent, reported twice.
    static const std::vector<std::string> names(std::begin(message_names), std::end(message_names));
    return names;
}

// Each of these enums is declared inside a message, so its name runs through that message with
// dots, as in "vyro.protocol.Result.Code". The C++ spelling with an underscore, Result_Code, would
// not be found in a pool.
const std::vector<std::string>& schema_enum_names()
{
    static const std::vector<std::string> names{
        "vyro.protocol.Result.Code",
        "vyro.protocol.Message.Verb",

        "vyro.protocol.settings.Event.Action",
        "vyro.protocol.settings.Error.Code",

        "vyro.protocol.crash_reporting.ManualEvent.Action",

        "vyro.protocol.util.Easing.Type",

        "vyro.protocol.updates.Status.State",
        "vyro.protocol.updates.Status.ProgressType",
        "vyro.protocol.updates.Depot.State",

        "vyro.protocol.installer.DriverPackage.Driver.Type",

        "vyro.protocol.applications.Event.Type",

        "vyro.protocol.integrations.Integration.Action.Parameter.ParameterType",
        "vyro.protocol.integrations.Integration.IntegrationType",
        "vyro.protocol.integrations.Integration.LaunchType",
        "vyro.protocol.integrations.OBS.States",
    };
    return names;
}

// Each table entry is tested on its own and a failure never stops the search, so one absent schema
// file gives several names. A pool that lacks just api.proto yields three:
// "vyro/protocol/api.proto" from the first loop, then remote_router_connection and
// remote_router_connections from the second, under their full names.
std::vector<std::string> unregistered_schema_types(const gp::DescriptorPool& pool, gp::MessageFactory& factory)
{
    std::vector<std::string> missing;
    // Files are looked up by registered path, with slashes and the ".proto" ending, while the two
    // later loops use dotted type names; the two kinds of name are not interchangeable.
    for (const std::string& name : schema_file_names()) {
        if (pool.FindFileByName(name) == nullptr)
            missing.push_back(name);
    }
    for (const std::string& name : schema_message_names()) {
        const gp::Descriptor* type = pool.FindMessageTypeByName(name);
        // The factory is asked only about a type that the pool found, because it needs a real
        // descriptor to work from. The prototype stays the factory's property and must not be
        // deleted here.
        const gp::Message* prototype = type == nullptr ? nullptr : factory.GetPrototype(type);
        // A descriptor is unique within its pool, so comparing addresses is enough to tell whether
        // the prototype is of this very type. With a separately built pool and the generated
        // factory, for instance, the types are found but the factory has no prototype for that
        // pool's descriptors, so the message names are reported while the files and enums pass.
        if (prototype == nullptr || prototype->GetDescriptor() != type)
            missing.push_back(name);
    }
    // Being found in the pool is the whole test for an enum: it has no prototype, and its values
    // travel as numbers inside messages.
    for (const std::string& name : schema_enum_names()) {
        if (pool.FindEnumTypeByName(name) == nullptr)
            missing.push_back(name);
    }
    return missing;
}

// The generated pool and factory are objects of the whole process owned by protobuf, so they are
// only borrowed here.
std::vector<std::string> unregistered_schema_types()
{
    return unregistered_schema_types(*gp::DescriptorPool::generated_pool(), *gp::MessageFactory::generated_factory());
}

void check_schema_registration()
{
    // Picks the overload with two arguments, which does the comparing and throwing, so both entry
    // points give the same message for the same missing names.
    check_schema_registration(*gp::DescriptorPool::generated_pool(), *gp::MessageFactory::generated_factory());
}

void check_schema_registration(const gp::DescriptorPool& pool, gp::MessageFactory& factory)
{
    // The complete list is gathered before anything is thrown, so one run shows every missing name
    // and not just the first.
    const std::vector<std::string> missing = unregistered_schema_types(pool, factory);
    if (missing.empty())
        return;
    std::string text = "schema types not found by name: ";
    // The separator goes in front of each name except the first, so none trails at the end.
    // Missing names "a" and "b" give "schema types not found by name: a, b".
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i != 0)
            text += ", ";
        text += missing[i];
    }
    // If main does not catch this, the program terminates, which is how a badly linked program
    // stops before it handles its first message.
    throw std::runtime_error(text);
}

}  // namespace vyro::protocol
