// The preview driver. Units are added beside this file.
extern "C" const char* qvl_component_name() { return "driver"; }
