import QtQuick
import QtQuick.Controls
import Quorlan.Common

// The search field of a screen's top bar: a magnifying glass, the prompt, a clear button.
TextField {
    id: field
    implicitWidth: 240
    implicitHeight: 28
    leftPadding: 28
    rightPadding: text.length > 0 ? 26 : 8
    font.pixelSize: Theme.body
    selectByMouse: true

    SysIcon {
        anchors.left: parent.left
        anchors.leftMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        name: "magnifyingglass"
        size: 14
        color: Theme.secondary
        opacity: 0.8
    }
    AbstractButton {
        objectName: "clearSearch"
        visible: field.text.length > 0
        anchors.right: parent.right
        anchors.rightMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        width: 16
        height: 16
        contentItem: SysIcon { name: "xmark.circle.fill"; size: 14; color: Theme.tertiary }
        onClicked: {
            field.clear()
            field.textEdited()
            field.forceActiveFocus()
        }
    }
    background: Rectangle {
        radius: 7
        color: Theme.base
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.6) : Theme.separator
    }
}
