import QtQuick
import QtQuick.Controls
import Quorlan.Common

// The sort menu at the right of the catalogue's header: the key and its direction chevron
// on a faint capsule; the items are the four keys, the current one with its chevron.
AbstractButton {
    id: button
    property string label
    property string chevron: "chevron.down"
    property var options: []
    signal optionChosen(string option)

    implicitWidth: row.implicitWidth + 16
    implicitHeight: 22
    hoverEnabled: true

    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 4
            Label {
                anchors.verticalCenter: parent.verticalCenter
                text: button.label
                font.pixelSize: Theme.caption
                color: Theme.secondary
            }
            SysIcon {
                anchors.verticalCenter: parent.verticalCenter
                name: button.chevron
                size: 10
                color: Theme.secondary
            }
        }
    }
    background: Rectangle {
        radius: height / 2
        color: Qt.rgba(Theme.text.r, Theme.text.g, Theme.text.b, button.hovered || menu.visible ? 0.09 : 0.05)
    }

    onClicked: menu.popup(button, 0, button.height + 2)

    Menu {
        id: menu
        objectName: "sortMenu"
        Repeater {
            model: button.options
            delegate: MenuItem {
                required property string modelData
                text: modelData
                icon.source: modelData === button.label ? "image://icon/-/" + button.chevron : ""
                icon.color: highlighted ? Theme.accentText : Theme.text
                onTriggered: button.optionChosen(modelData)
            }
        }
    }
}
