import QtQuick
import QtQuick.Controls
import Quorlan.Common

// The small on/off switch of a setting; `toggled(on)` reports a click.
Switch {
    id: toggle
    signal toggledTo(bool on)
    property string tooltip

    padding: 0
    implicitWidth: indicator.implicitWidth
    implicitHeight: indicator.implicitHeight
    hoverEnabled: true
    onClicked: toggledTo(checked)
    ToolTip.visible: hovered && tooltip.length > 0
    ToolTip.delay: 600
    ToolTip.text: tooltip

    indicator: Rectangle {
        x: 0
        y: 0
        implicitWidth: 32
        implicitHeight: 18
        radius: 9
        color: toggle.checked ? Theme.accent : Theme.tertiaryFill
        border.width: toggle.checked ? 0 : 1
        border.color: Theme.separator
        opacity: toggle.enabled ? 1 : 0.5
        Behavior on color { ColorAnimation { duration: 120 } }
        Rectangle {
            x: toggle.checked ? parent.width - width - 2 : 2
            y: 2
            width: 14; height: 14; radius: 7
            color: "white"
            border.width: 1
            border.color: Qt.rgba(0, 0, 0, 0.12)
            Behavior on x { NumberAnimation { duration: 120 } }
        }
    }
    contentItem: Item {}
}
