import QtQuick
import QtQuick.Controls
import Quorlan.Common
import Quorlan.Main

// The small copy button of a message: a copy symbol, or a green check mark after a copy.
AbstractButton {
    id: button
    property bool showCheck: false
    signal activated()

    implicitWidth: 22
    implicitHeight: 22
    hoverEnabled: true
    onClicked: activated()
    HoverTip { button: button; text: "Copy message" }

    background: Rectangle {
        radius: 5
        color: Qt.rgba(Theme.window.r, Theme.window.g, Theme.window.b, 0.88)
        border.color: Theme.separator
    }
    contentItem: Item {
        SysIcon {
            anchors.centerIn: parent
            name: button.showCheck ? "checkmark" : "doc.on.doc"
            size: 11
            color: button.showCheck ? Theme.green : Theme.secondary
        }
    }
}
