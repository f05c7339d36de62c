// The open-container route: over the navigator, a surface grows from the closed face's
// rectangle to the navigator's (300 ms, fast-out-slow-in) with the closed face held at full
// opacity and the page fading in over 20 % to 40 %; closing shrinks it back into the row.
// Its content item is a route, so the page's back button closes it.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets

Popup {
    id: route

    property Item navigator
    property rect closedRect
    property Component closedBuilder
    property Component openBuilder
    property int duration: 300
    property var result: undefined
    readonly property ContainerTransition transition: motion
    signal finished(var result)

    function show() {
        open()
        motion.open()
    }
    function closeWith(value) {
        result = value
        motion.close()
    }

    x: 0
    y: 0
    width: navigator ? navigator.width : 0
    height: navigator ? navigator.height : 0
    padding: 0
    modal: true
    dim: false
    focus: true
    background: null
    closePolicy: Popup.NoAutoClose

    ContainerTransition {
        id: motion
        closedRect: route.closedRect
        openRect: Qt.rect(0, 0, route.width, route.height)
        duration: route.duration
        onDismissed: route.close()
    }

    contentItem: Item {
        readonly property bool isAppRoute: true
        readonly property bool canPop: true
        function close(value) { route.closeWith(value) }
        Keys.onEscapePressed: route.closeWith(undefined)
        Keys.onBackPressed: route.closeWith(undefined)
        focus: true

        Rectangle {
            id: surface
            objectName: "containerSurface"
            x: motion.rect.x
            y: motion.rect.y
            width: motion.rect.width
            height: motion.rect.height
            color: Theme.surface
            clip: true
            antialiasing: true

            Loader {
                objectName: "containerClosedFace"
                width: route.closedRect.width
                height: route.closedRect.height
                transformOrigin: Item.TopLeft
                scale: Math.min(surface.width / Math.max(1, width), surface.height / Math.max(1, height))
                opacity: motion.closedOpacity
                visible: motion.status !== ContainerTransition.Completed
                sourceComponent: route.closedBuilder
            }
            Loader {
                objectName: "containerPage"
                width: route.width
                height: route.height
                transformOrigin: Item.TopLeft
                scale: Math.min(surface.width / Math.max(1, width), surface.height / Math.max(1, height))
                opacity: motion.openOpacity
                sourceComponent: route.openBuilder
                focus: true
            }
        }
    }

    onClosed: {
        finished(result)
        destroy()
    }
}
