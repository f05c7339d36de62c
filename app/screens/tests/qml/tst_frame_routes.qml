import QtQuick
import QtQuick.Controls
import QtTest
import Veyra.Widgets

Item {
    id: top
    width: 420
    height: 700

    Component {
        id: stackComponent
        PageStack {
            anchors.fill: parent
            initialItem: Item { objectName: "home" }
        }
    }
    Component {
        id: pageComponent
        CommonScaffold { title: "Page"; automaticallyImplyLeading: true }
    }
    Component {
        id: containerScene
        PageStack {
            anchors.fill: parent
            property alias container: row
            initialItem: Item {
                OpenContainer {
                    id: row
                    y: 100
                    width: parent.width
                    height: 56
                    closedBuilder: Rectangle { objectName: "row"; height: 56; color: "blue" }
                    openBuilder: pageComponent
                }
            }
        }
    }
    Component {
        id: headerComponent
        WindowHeader {}
    }

    TestCase {
        name: "FrameRoutes"
        when: windowShown

        function test_pushSlidesInAndTheLowerPageMovesAThird() {
            const stack = createTemporaryObject(stackComponent, top)
            const home = stack.currentItem
            const route = Sheets.openAdaptivePage(home, pageComponent)
            verify(stack.busy)
            verify(route.x > 0)  // coming in from the right
            tryCompare(stack, "busy", false)
            compare(route.x, 0)
            compare(route.shadowProgress, 1)
            compare(home.x, -top.width / 3)
            route.close(undefined)
            tryCompare(stack, "busy", false)
            compare(home.x, 0)
            compare(stack.depth, 1)
        }

        function test_openContainerGrowsReversesAndShrinks() {
            const scene = createTemporaryObject(containerScene, top)
            const container = scene.container
            tryVerify(() => container.width === top.width)
            const popup = container.openContainer()
            const motion = popup.transition
            compare(motion.closedRect, Qt.rect(0, 100, 420, 56))
            tryCompare(motion, "status", ContainerTransition.Completed, 1000)
            compare(motion.rect, Qt.rect(0, 0, 420, 700))
            verify(container.routeOpen)
            compare(container.height, 56)  // keeps its place

            // The page's back shrinks it into the row.
            const page = findChild(popup.contentItem, "containerPage").item
            mouseClick(findChild(page, "backButton"))
            compare(motion.status, ContainerTransition.Reverse)
            tryVerify(() => !container.routeOpen, 1000)

            // Reversed half-way: no jump in the rectangle.
            const again = container.openContainer()
            const m = again.transition
            tryVerify(() => m.value >= 0.5, 1000)
            const before = m.rect
            again.closeWith(undefined)
            compare(m.rect, before)
            tryVerify(() => !container.routeOpen, 1000)
        }

        function test_windowHeader() {
            const header = createTemporaryObject(headerComponent, top, { width: 420 })
            compare(header.height, 28)
            let title = null
            for (let i = 0; i < header.children.length; ++i)
                if (header.children[i].text !== undefined)
                    title = header.children[i]
            compare(title.text, "Quillan")
            const controls = header.controls
            const was = controls.maximized
            mouseDoubleClickSequence(header, 10, 10)
            compare(controls.maximized, !was)
            mouseDoubleClickSequence(header, 10, 10)
            compare(controls.maximized, was)
        }
    }
}
