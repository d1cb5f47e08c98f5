// TeX file providers and figure measurement. Units are added beside this file.
namespace qv::providers {
const char* component_name() { return "providers"; }
}  // namespace qv::providers
