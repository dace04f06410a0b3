import QtQuick
import QtQuick.Controls
import Quorlan.Common

// The round "…" button of a model card; `clicked` opens the card's menu.
AbstractButton {
    id: button
    implicitWidth: 30
    implicitHeight: 30
    hoverEnabled: true

    contentItem: Item {
        SysIcon {
            anchors.centerIn: parent
            name: "ellipsis"
            size: 13
            color: Theme.secondary
        }
    }
    background: Rectangle {
        radius: width / 2
        color: button.hovered || button.down ? Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.1) : "transparent"
    }
}
