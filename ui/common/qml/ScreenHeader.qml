import QtQuick
import QtQuick.Controls

// The top bar of a screen: its title at the left, its controls at the right.
Rectangle {
    id: header
    property string title
    default property alias trailing: controls.data

    height: 48
    color: Theme.content

    Label {
        objectName: "screenTitle"
        anchors.left: parent.left
        anchors.leftMargin: 20
        anchors.verticalCenter: parent.verticalCenter
        text: header.title
        color: Theme.text
        font.pixelSize: Theme.title3
        font.weight: Font.DemiBold
    }
    Row {
        id: controls
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
    }
    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: Theme.separator
    }
}
