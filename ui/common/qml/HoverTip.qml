import QtQuick
import QtQuick.Controls

// The tooltip of a button: shown while the pointer rests on it, and gone from the press until
// the pointer leaves, so it never covers the menu or dialog the button opened.
ToolTip {
    id: tip
    required property Item button
    property bool pressedSinceEnter: false

    delay: 600
    visible: button.hovered && !pressedSinceEnter && text.length > 0

    Connections {
        target: tip.button
        function onPressed() { tip.pressedSinceEnter = true }
        function onHoveredChanged() {
            if (!tip.button.hovered)
                tip.pressedSinceEnter = false
        }
    }
}
