import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlan.Common
import Quorlan.Main

// One message: a user message as a bubble at the trailing edge, a reply as full-width
// rendered text with its statistics; a copy button while the pointer is over it.
Item {
    id: bubble
    required property string messageId
    required property string role
    required property string content
    required property real tokenCount
    required property var stats
    required property bool isGenerating

    readonly property bool isUser: role === "user"
    property bool showCopyCheck: false

    implicitHeight: isUser ? userRow.implicitHeight : assistant.implicitHeight

    // Copies the text and shows the check mark for 1.5 s; earlier resets still run.
    function copyMessage(text) {
        Clipboard.setText(text)
        showCopyCheck = true
        resetTimer.createObject(bubble)
    }
    Component {
        id: resetTimer
        Timer {
            interval: 1500
            running: true
            onTriggered: {
                bubble.showCopyCheck = false
                destroy()
            }
        }
    }

    // ---- user ----
    Item {
        id: userRow
        visible: bubble.isUser
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        implicitHeight: userBubble.height
        HoverHandler { id: userHover }

        Rectangle {
            id: userBubble
            objectName: "userBubble"
            anchors.right: parent.right
            // at least 80 points of space stay at the leading side
            width: Math.min(userText.implicitWidth, parent.width - 80 - 28) + 28
            height: userText.implicitHeight + 20
            radius: 16
            color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.12)

            TextEdit {
                id: userText
                x: 14
                y: 10
                width: Math.min(implicitWidth, userRow.width - 80 - 28)
                text: bubble.content.length > 0 ? bubble.content : " "
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                readOnly: true
                selectByMouse: true
                font.pixelSize: Theme.body
                color: Theme.text
                selectionColor: Theme.accent
                selectedTextColor: Theme.accentText
            }

            CopyButton {
                visible: userHover.hovered && bubble.content.length > 0
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.rightMargin: -4
                anchors.topMargin: -4
                showCheck: bubble.showCopyCheck
                onActivated: bubble.copyMessage(bubble.content)
            }
        }
    }

    // ---- assistant ----
    Item {
        id: assistant
        visible: !bubble.isUser
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        implicitHeight: replyColumn.implicitHeight
        HoverHandler { id: replyHover }

        ColumnLayout {
            id: replyColumn
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 8

            // waiting for the first piece; a reply that ended empty shows none
            TypingIndicator {
                objectName: "replyTyping"
                visible: bubble.content.length === 0 && bubble.isGenerating
                Layout.alignment: Qt.AlignLeft
            }
            MarkdownTextView {
                objectName: "replyText"
                visible: bubble.content.length > 0
                text: bubble.content
                Layout.fillWidth: true
            }
            Row {
                objectName: "statsLine"
                visible: bubble.tokenCount >= 1
                spacing: 4
                Repeater {
                    model: bubble.stats
                    delegate: Text {
                        required property string modelData
                        text: modelData
                        font.family: Theme.monospace
                        font.pixelSize: 10
                        color: Theme.tertiary
                    }
                }
            }
        }

        CopyButton {
            visible: replyHover.hovered && bubble.content.length > 0
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.rightMargin: -4
            anchors.topMargin: -4
            showCheck: bubble.showCopyCheck
            onActivated: bubble.copyMessage(bubble.content)
        }
    }
}
