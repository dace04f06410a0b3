import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlan.Common
import Quorlan.Main

// The What's New sheet: what changed in this build, and "Continue".
Popup {
    id: sheet
    objectName: "whatsNew"
    modal: true
    focus: true
    anchors.centerIn: parent
    width: 420
    height: 480
    padding: 0
    closePolicy: Popup.CloseOnEscape

    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.28) }

    background: Rectangle {
        radius: 12
        color: Theme.window
        border.color: Theme.separator
    }

    contentItem: ColumnLayout {
        spacing: 0

        ColumnLayout {
            Layout.fillWidth: true
            Layout.topMargin: 28
            Layout.bottomMargin: 20
            spacing: 12
            Item {
                Layout.fillWidth: true
                implicitHeight: 36
                SysIcon {
                    anchors.centerIn: parent
                    name: "sparkles"
                    size: 36
                    color: Theme.accent
                }
            }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "What's New"
                color: Theme.text
                font.pixelSize: Theme.title
                font.bold: true
            }
            Label {
                objectName: "whatsNewVersion"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: WhatsNew.versionText
                font.pixelSize: Theme.subheadline
                color: Theme.secondary
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            height: 1
            color: Theme.separator
        }

        ScrollView {
            id: scroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            ScrollBar.vertical.policy: ScrollBar.AsNeeded
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
            contentWidth: availableWidth

            ColumnLayout {
                width: scroll.availableWidth
                spacing: 10
                Item { implicitHeight: 14 }
                Repeater {
                    model: WhatsNew.items
                    delegate: RowLayout {
                        required property string modelData
                        Layout.leftMargin: 24
                        Layout.rightMargin: 24
                        Layout.fillWidth: true
                        spacing: 10
                        // "checkmark.circle.fill": a green disc with a white check
                        Rectangle {
                            Layout.alignment: Qt.AlignTop
                            Layout.topMargin: 2
                            implicitWidth: 15
                            implicitHeight: 15
                            radius: 7.5
                            color: Theme.green
                            SysIcon {
                                anchors.centerIn: parent
                                name: "checkmark"
                                size: 10
                                color: "white"
                            }
                        }
                        Label {
                            Layout.fillWidth: true
                            text: modelData
                            color: Theme.text
                            wrapMode: Text.Wrap
                            font.pixelSize: Theme.body
                        }
                    }
                }
                Item { implicitHeight: 14 }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            height: 1
            color: Theme.separator
        }

        ProminentButton {
            objectName: "continueButton"
            Layout.fillWidth: true
            Layout.margins: 24
            large: true
            text: "Continue"
            onClicked: WhatsNew.markSeen()
        }
    }
}
