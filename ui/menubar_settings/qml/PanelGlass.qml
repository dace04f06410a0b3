import QtQuick
import Quorlan.Common

// A translucent panel surface standing in for glass, optionally tinted.
Rectangle {
    id: glass
    property color tint: "transparent"
    property real tintOpacity: 0

    radius: 8
    color: Theme.dark ? Qt.rgba(1, 1, 1, 0.06) : Qt.rgba(1, 1, 1, 0.55)
    border.width: 1
    border.color: Theme.separator

    Rectangle {
        anchors.fill: parent
        radius: glass.radius
        color: glass.tint
        opacity: glass.tintOpacity
        visible: glass.tintOpacity > 0
    }
}
