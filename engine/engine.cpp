// The typesetting engine. Units are added beside this file.
namespace qx {
const char* component_name() { return "engine"; }
}  // namespace qx
