import QtQuick
import QtQuick.Controls
import Quorlan.Common
import Quorlan.MenubarSettings

// A bordered square button showing one symbol, with its tooltip.
Button {
    id: button
    property string systemImage
    property real iconSize: 11
    property real side: 26
    property color iconColor: Theme.text
    property string tooltip

    implicitWidth: side
    implicitHeight: side
    padding: 0
    hoverEnabled: true
    HoverTip { button: button; text: button.tooltip }

    contentItem: Item {
        SysIcon {
            anchors.centerIn: parent
            name: button.systemImage
            size: button.iconSize + 2
            color: button.iconColor
            opacity: button.enabled ? 0.85 : 0.35
        }
    }
}
