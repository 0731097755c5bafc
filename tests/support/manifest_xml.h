// The one manifest builder of the tests: the ".nuspec" / "sq.version" text the packaging tools
// write, with these values.
#pragma once

#include <string>

namespace pellark::testing {

inline std::string manifest_xml_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The text for a manifest with these values (XML-escaped).
inline std::string write_manifest_xml(const std::string& id, const std::string& version,
                                      const std::string& os = "linux",
                                      const std::string& arch = "x64") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<package xmlns=\"http://schemas.microsoft.com/packaging/2010/07/nuspec.xsd\">\n"
         "  <metadata>\n"
         "    <id>" +
         manifest_xml_escape(id) +
         "</id>\n"
         "    <title>Pellark</title>\n"
         "    <version>" +
         manifest_xml_escape(version) +
         "</version>\n"
         "    <authors>Pellark</authors>\n"
         "    <description>Pellark desktop</description>\n"
         "    <mainExe>pellark_app</mainExe>\n"
         "    <os>" +
         manifest_xml_escape(os) +
         "</os>\n"
         "    <machineArchitecture>" +
         manifest_xml_escape(arch) +
         "</machineArchitecture>\n"
         "  </metadata>\n"
         "</package>\n";
}

}  // namespace pellark::testing
