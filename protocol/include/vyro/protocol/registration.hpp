#pragma once
// Every schema type of the protocol library, found by its full name.
//
// Peers name payload types only by text (a routed envelope's type URL, a JSON
// "@type"), so a program must find each schema type in protobuf's generated
// pool and make it through the generated factory. The generated code of a
// schema file registers itself before `main`, but only when the linker keeps
// it: a program that links the protocol code other than through the
// `protocol` target (which takes the archive whole) silently loses every file
// it does not name. A program calls `check_schema_registration()` first thing
// in `main` to turn that into an error at once.
//
// The tables below are this library's own list of what its schemas declare;
// they change with the schema files. No function keeps state or takes a lock
// of its own: protobuf's pool and factory guard themselves, so any thread may
// call them at any time after static initialisation.

#include <string>
#include <vector>

namespace google::protobuf {
class DescriptorPool;
class MessageFactory;
}  // namespace google::protobuf

namespace vyro::protocol {

// The schema files by the names they register under ("vyro/protocol/
// message.proto", ...), each after the files it imports.
const std::vector<std::string>& schema_file_names();

// Full names of every message type of the schema files, nested ones and map
// entries included, file by file in declaration order (a message before the
// types nested in it).
const std::vector<std::string>& schema_message_names();

// Full names of every enum type of the schema files.
const std::vector<std::string>& schema_enum_names();

// The names from the three tables that cannot be found: a file that `pool`
// lacks, a message type that `pool` lacks or for which `factory` has no
// prototype of that very type, an enum type that `pool` lacks. Empty when
// everything is found, otherwise in table order (files, messages, enums).
std::vector<std::string> unregistered_schema_types(const google::protobuf::DescriptorPool& pool,
                                                   google::protobuf::MessageFactory& factory);

// The same against protobuf's generated pool and generated factory: what a
// program that received a type name could not create.
std::vector<std::string> unregistered_schema_types();

// Throws std::runtime_error "schema types not found by name: <name>, <name>,
// ..." naming each name that `unregistered_schema_types()` returns; returns
// normally when there is none.
void check_schema_registration();

// The same check against `pool` and `factory`.
void check_schema_registration(const google::protobuf::DescriptorPool& pool, google::protobuf::MessageFactory& factory);

}  // namespace vyro::protocol
