#!/usr/bin/env python3
"""Builds the fixture devices of the remote-controller tests.

  make_device.py adb STATE   the fake adb's state folder (device tree, devices, packages)
  make_device.py mtp ROOT    two MTP device folders for QV_MTP_ROOTS
  make_device.py kmz N LON LAT OUT   one mission KMZ of N placemarks
  make_device.py template ENUM NS OUT [broken]   a KMZ whose droneInfo names ENUM

Prints nothing; the tests read what they need from the folders.
"""
import io
import os
import sys
import zipfile

SLOT_A = "0a1b2c3d-aaaa-4bbb-8ccc-000000000001"
SLOT_B = "0a1b2c3d-aaaa-4bbb-8ccc-000000000002"
SLOT_C = "0a1b2c3d-aaaa-4bbb-8ccc-000000000003"
NOT_ZIP = "0a1b2c3d-aaaa-4bbb-8ccc-00000000000f"


def wpml(count, lon, lat, altitude=False):
    marks = []
    for i in range(count):
        coords = "%.7f,%.7f" % (lon + i * 1e-4, lat + i * 1e-4)
        if altitude:
            coords += ",120"
        marks.append("<Placemark><Point><coordinates>\n          %s\n        </coordinates></Point>"
                     "<wpml:index>%d</wpml:index></Placemark>" % (coords, i))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<kml xmlns="http://www.opengis.net/kml/2.2" '
            'xmlns:wpml="http://www.dji.com/wpmz/1.0.6"><Document>' + "".join(marks) + "</Document></kml>\n")


def kmz(count, lon, lat, entry="wpmz/waylines.wpml", altitude=False):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("wpmz/template.kml" if entry.endswith("waylines.wpml") else "wpmz/readme.txt", "x")
        z.writestr(entry, wpml(count, lon, lat, altitude))
    return buf.getvalue()


def put(path, data, mtime):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (mtime, mtime))


def slot(base, slot_id, data, mtime):
    put(os.path.join(base, slot_id, slot_id + ".kmz"), data, mtime)


def build_adb(state):
    os.makedirs(state, exist_ok=True)
    with open(os.path.join(state, "devices"), "w") as f:
        f.write("R5CT1234567            device usb:1-1 product:rm330 model:DJI_RC_Pro device:rm330 transport_id:1\n")
        f.write("192.168.1.20:5555      unauthorized usb:2-1 transport_id:2\n")
    with open(os.path.join(state, "packages"), "w") as f:
        f.write("package:com.android.settings\npackage:dji.go.v6\npackage:dji.go.v5\n")
    open(os.path.join(state, "log"), "w").close()
    open(os.path.join(state, "switches"), "w").close()
    v5 = os.path.join(state, "device/sdcard/Android/data/dji.go.v5/files/waypoint")
    v6 = os.path.join(state, "device/sdcard/Android/data/dji.go.v6/files/waypoint")
    slot(v5, SLOT_B, kmz(5, 8.5, 47.3, entry="wpmz/template.kml", altitude=True), 1700000200)
    slot(v5, SLOT_A, kmz(12, 8.54321, 47.37654), 1700000300)
    slot(v5, SLOT_C, kmz(3, -0.1275, 51.5072), 1700000100)
    slot(v5, NOT_ZIP, b"this is not a zip archive\n", 1700000050)
    # The same id again in the other app's folder: only the first one printed counts.
    slot(v6, SLOT_A, kmz(2, 1.0, 2.0), 1700000400)
    # Names that must never reach a device command.
    slot(v5, "with blank", kmz(1, 1, 1), 1700000500)
    put(os.path.join(v5, "UPPER", "UPPER.KMZ"), kmz(1, 1, 1), 1700000500)
    slot(v5, "$(touch PWNED)", kmz(1, 1, 1), 1700000500)
    # A KMZ outside the waypoint folder is no slot.
    put(os.path.join(state, "device/sdcard/Android/data/dji.go.v5/files/cache/x/x.kmz"), kmz(1, 1, 1), 1700000500)


def build_mtp(root):
    # First device: nothing usable, several reasons.
    phone = os.path.join(root, "Phone One")
    os.makedirs(os.path.join(phone, "Internal shared storage/Android/data/com.other.app"), exist_ok=True)
    os.makedirs(os.path.join(phone, "SD card"), exist_ok=True)
    put(os.path.join(phone, "SD card", "Android"), b"a file where a folder should be", 1700000000)
    # Second device: both app versions; v6 wins.
    data = os.path.join(root, "DJI RC Pro/Internal shared storage/Android/data")
    slot(os.path.join(data, "dji.go.v5/files/waypoint"), "v5slot", kmz(4, 3, 4), 1700000000)
    v6 = os.path.join(data, "dji.go.v6/files/waypoint")
    slot(v6, SLOT_A, kmz(12, 8.54321, 47.37654), 1700000300)
    slot(v6, SLOT_B, kmz(5, 8.5, 47.3), 1700000200)
    os.makedirs(os.path.join(v6, "nokmz"), exist_ok=True)
    put(os.path.join(v6, "stray.kmz"), kmz(1, 1, 1), 1700000000)


def template(enum, ns, broken):
    extra = "<evil/>" if broken else ""
    doc = ('<?xml version="1.0" encoding="UTF-8"?>\n<kml xmlns="http://www.opengis.net/kml/2.2" '
           'xmlns:wpml="%s"><Document><wpml:missionConfig><wpml:droneInfo>'
           '<wpml:droneEnumValue>%s</wpml:droneEnumValue><wpml:droneSubEnumValue>0</wpml:droneSubEnumValue>%s'
           '</wpml:droneInfo></wpml:missionConfig></Document></kml>\n' % (ns, enum, extra))
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("wpmz/template.kml", doc)
        z.writestr("wpmz/waylines.wpml", doc)
    return buf.getvalue()


def main():
    mode = sys.argv[1]
    if mode == "adb":
        build_adb(sys.argv[2])
    elif mode == "mtp":
        build_mtp(sys.argv[2])
    elif mode == "kmz":
        with open(sys.argv[5], "wb") as f:
            f.write(kmz(int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])))
    elif mode == "template":
        with open(sys.argv[4], "wb") as f:
            f.write(template(sys.argv[2], sys.argv[3], len(sys.argv) > 5))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
