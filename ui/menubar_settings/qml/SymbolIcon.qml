import QtQuick
import Quorlan.Common
import Quorlan.MenubarSettings

// SysIcon that also knows the few symbols of these screens the shared table lacks.
SysIcon {
    source: name.length === 0 ? ""
          : MenuIcons.has(name) ? "image://menuicon/" + (tinted ? Theme.hex(color) : "-") + "/" + name
          : "image://icon/" + (tinted ? Theme.hex(color) : "-") + "/" + name
}
