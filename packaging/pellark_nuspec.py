"""Manifest (.nuspec) writing, reading and checking, and the time a release's files carry, shared
by make-appimage and pack-release."""

import os
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

import pellark_release_check

NUSPEC_NS = "http://schemas.microsoft.com/packaging/2010/07/nuspec.xsd"


def manifest_xml(package_id, version, os_name="linux", arch="x64", title=None):
    fields = [("id", package_id), ("version", version), ("title", title or package_id),
              ("os", os_name), ("machineArchitecture", arch)]
    body = "".join(f"    <{name}>{escape(value)}</{name}>\n" for name, value in fields if value)
    return ('<?xml version="1.0" encoding="utf-8"?>\n'
            f'<package xmlns="{NUSPEC_NS}">\n  <metadata>\n{body}  </metadata>\n</package>\n')


def read_values(data, names):
    """{name: text} of the manifest values among `names` (last text wins, any depth, local
    names), as the updater reads them."""
    found = {}
    for element in ET.fromstring(data).iter():
        local = element.tag.rsplit("}", 1)[-1]
        if local in names and element.text and element.text.strip():
            found[local] = element.text
    return found


def read_id_version(data):
    """The id and version of a manifest document."""
    found = read_values(data, ("id", "version"))
    if "id" not in found or "version" not in found:
        raise ValueError("manifest lacks id or version")
    return found["id"], found["version"]


def read_architecture(data):
    """The manifest's machineArchitecture, or "" when it has none."""
    return read_values(data, ("machineArchitecture",)).get("machineArchitecture", "")


DEFAULT_ID = "Pellark"
XML_SPACE = " \t\r\n"


def version_problem(text, release_check):
    """Why the updater would not read `text` as a SemVer 2.0.0 version, or None: the release check
    answers with the updater's own reader (no trimming, no leading "v", numbers without leading
    zeros within 64 bits, and 0.0.0 without pre-release or build counts as no version at all).
    RuntimeError when it cannot be asked."""
    found, answer = pellark_release_check.ask(release_check, "--semver", text)
    return None if found else answer


def id_problem(text):
    """Why the updater's manifest reader, or the package file name <id>-<version>-full.nupkg,
    could not take `text` as the package id, or None."""
    if text.strip(XML_SPACE) == "":
        return "it is empty or only whitespace, which the manifest reader ignores"
    for c in text:
        if (ord(c) < 0x20 and c not in XML_SPACE) or 0xD800 <= ord(c) <= 0xDFFF or \
                c in "\ufffe\uffff":
            return f"it holds the character U+{ord(c):04X}, which an XML document cannot hold"
    if "/" in text:
        return "it holds '/', but it names the package file and its entries"
    return None


def add_manifest_arguments(parser, title="manifest (either --manifest or --version)"):
    group = parser.add_argument_group(title)
    group.add_argument("--manifest", help="an existing manifest (.nuspec XML) file")
    group.add_argument("--id", dest="package_id",
                       help=f"package id (default: {DEFAULT_ID})")
    group.add_argument("--version", help="SemVer 2.0.0 version, e.g. 1.1.0")
    group.add_argument("--os", default="linux", help="os value (default: linux)")
    group.add_argument("--arch", default="x64",
                       help="machineArchitecture value: x64 or arm64 (default: x64)")


def source_date_epoch(parser):
    """The time every file of a release carries: SOURCE_DATE_EPOCH when it is set, else 0."""
    text = os.environ.get("SOURCE_DATE_EPOCH", "")
    if text == "":
        return 0
    if not text.isascii() or not text.isdigit() or int(text) >= 1 << 32:
        parser.error(f"SOURCE_DATE_EPOCH={text!r} is not a number of seconds below 2^32")
    return int(text)


def check_id_version(parser, package_id, version, release_check):
    """Ends with a usage error naming the reason when a release with this id or version could
    never be installed or updated."""
    if problem := id_problem(package_id):
        parser.error(f"package id {package_id!r} refused: {problem}")
    try:
        problem = version_problem(version, release_check)
    except RuntimeError as e:
        parser.exit(1, f"{parser.prog}: {e}\n")
    if problem:
        parser.error(f"version {version!r} is not a SemVer 2.0.0 version"
                     f" (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD], e.g. 1.1.0): {problem}")


def manifest_from_arguments(parser, args, fallback=None):
    """The manifest bytes and its (id, version), from --manifest, from the field options, or
    (when neither is given) from `fallback()`. The version is checked by the release check
    args.release_check."""
    if args.manifest:
        if args.package_id is not None or args.version is not None:
            parser.error("give --manifest or --id/--version, not both")
        with open(args.manifest, "rb") as f:
            data = f.read()
    elif args.version:
        package_id = DEFAULT_ID if args.package_id is None else args.package_id
        check_id_version(parser, package_id, args.version, args.release_check)
        data = manifest_xml(package_id, args.version, args.os, args.arch).encode("utf-8")
    elif fallback is not None and args.package_id is None:
        data = fallback()
    else:
        parser.error("--version (or --manifest) is required")
    try:
        package_id, version = read_id_version(data)
    except (ET.ParseError, ValueError) as e:
        parser.error(f"bad manifest: {e}")
    check_id_version(parser, package_id, version, args.release_check)
    return data, (package_id, version)
