// The build daemon. Modules are added beside this file.
namespace vornd {
const char* component_name() { return "vornd"; }
}  // namespace vornd
