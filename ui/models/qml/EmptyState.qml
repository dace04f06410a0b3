import QtQuick
import QtQuick.Controls
import Quorlan.Common

// A centred message for a screen with nothing to list: a symbol on a circle, a title, a
// line of help and a button.
Item {
    id: empty
    property string systemImage
    property string title
    property string message
    property string buttonText
    signal buttonClicked()

    Column {
        anchors.centerIn: parent
        spacing: 20

        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 80
            height: 80
            radius: 40
            color: Theme.tertiaryFill
            SysIcon {
                anchors.centerIn: parent
                name: empty.systemImage
                size: 32
                color: Theme.secondary
            }
        }
        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 6
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: empty.title
                color: Theme.text
                font.pixelSize: Theme.title3
                font.weight: Font.DemiBold
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: empty.message
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: Theme.subheadline
                color: Theme.secondary
            }
        }
        AccentButton {
            objectName: "emptyStateButton"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: empty.buttonText.length > 0
            text: empty.buttonText
            implicitWidth: 140 + leftPadding + rightPadding
            implicitHeight: 32
            onClicked: empty.buttonClicked()
        }
    }
}
